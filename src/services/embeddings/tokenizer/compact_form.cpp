#include "services/embeddings/tokenizer/compact_form.h"

#include "core/error.h"
#include "core/json.h"
#include "services/embeddings/tokenizer/compact_io.h"
#include "services/embeddings/tokenizer/definition_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace quillora::tokenizer {

namespace {

constexpr std::array<char, 8> MAGIC = {'Q', 'T', 'O', 'K', 'F', 'O', 'R', 'M'};
// Raised whenever the layout of the form or of a model's tables changes.
constexpr std::uint32_t FORMAT_VERSION = 3;
// Written in the machine's own order: a machine of the other order rereads the definition.
constexpr std::uint32_t ORDER_MARK = 0x01020304u;
constexpr std::size_t READ_PIECE = 1 << 18;

// The fixed start of the form, then `payload_size` bytes of payload.
struct Header {
    std::array<char, 8> magic = MAGIC;
    std::uint32_t version = FORMAT_VERSION;
    std::uint32_t order_mark = ORDER_MARK;
    std::uint64_t definition_size = 0;
    std::int64_t definition_seconds = 0;
    std::int64_t definition_nanoseconds = 0;
    std::uint64_t definition_hash = 0;
    std::uint64_t payload_size = 0;
    std::uint64_t payload_hash = 0;
};

bool stamped_alike(const Header& header, const struct stat& info) {
    return header.magic == MAGIC && header.version == FORMAT_VERSION && header.order_mark == ORDER_MARK &&
           header.definition_size == static_cast<std::uint64_t>(info.st_size) &&
           header.definition_seconds == info.st_mtim.tv_sec && header.definition_nanoseconds == info.st_mtim.tv_nsec;
}

constexpr std::uint32_t SINGLE_WORD = 1, LSTRIP = 2, RSTRIP = 4, NORMALIZED = 8, SPECIAL = 16;

void write_added_tokens(CompactWriter& out, const std::vector<AddedToken>& tokens) {
    out.u64(tokens.size());
    for (const AddedToken& token : tokens) {
        out.text(token.content);
        out.u32((token.single_word ? SINGLE_WORD : 0) | (token.lstrip ? LSTRIP : 0) | (token.rstrip ? RSTRIP : 0) |
                (token.normalized ? NORMALIZED : 0) | (token.special ? SPECIAL : 0));
    }
}

std::vector<AddedToken> read_added_tokens(CompactReader& in) {
    const std::uint64_t count = in.u64();
    std::vector<AddedToken> tokens;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::string content = in.text();
        const std::uint32_t flags = in.u32();
        tokens.push_back({.content = std::move(content),
                          .single_word = (flags & SINGLE_WORD) != 0,
                          .lstrip = (flags & LSTRIP) != 0,
                          .rstrip = (flags & RSTRIP) != 0,
                          .normalized = (flags & NORMALIZED) != 0,
                          .special = (flags & SPECIAL) != 0});
    }
    return tokens;
}

bool read_exactly(int fd, void* into, std::size_t size) {
    auto* at = static_cast<char*>(into);
    while (size > 0) {
        const ssize_t got = ::read(fd, at, size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        at += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

bool write_all(int fd, const void* data, std::size_t size) {
    const auto* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t put = ::write(fd, at, size);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        at += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

DefinitionFile::DefinitionFile(const std::filesystem::path& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0 || ::fstat(fd_, &info_) != 0) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        throw Error("cannot open the tokenizer definition " + path.string());
    }
}

DefinitionFile::~DefinitionFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::string DefinitionFile::read_all() {
    std::string content;
    if (is_regular()) {
        if (::lseek(fd_, 0, SEEK_SET) != 0) throw Error("cannot read the tokenizer definition " + path_.string());
        content.reserve(static_cast<std::size_t>(info_.st_size));
    }
    std::vector<char> piece(READ_PIECE);
    for (;;) {
        const ssize_t got = ::read(fd_, piece.data(), piece.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw Error("cannot read the tokenizer definition " + path_.string());
        if (got == 0) return content;
        content.append(piece.data(), static_cast<std::size_t>(got));
    }
}

std::optional<std::uint64_t> DefinitionFile::content_hash() {
    if (!is_regular() || ::lseek(fd_, 0, SEEK_SET) != 0) return std::nullopt;
    ContentHash hash;
    std::vector<char> piece(READ_PIECE);
    for (;;) {
        const ssize_t got = ::read(fd_, piece.data(), piece.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) return hash.digest();
        hash.update(piece.data(), static_cast<std::size_t>(got));
    }
}

bool DefinitionFile::unchanged() const {
    struct stat now {};
    return is_regular() && ::stat(path_.c_str(), &now) == 0 && now.st_ino == info_.st_ino &&
           now.st_dev == info_.st_dev && now.st_size == info_.st_size && now.st_mtim.tv_sec == info_.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == info_.st_mtim.tv_nsec;
}

std::uint64_t content_hash_of(const std::string& text) {
    ContentHash hash;
    hash.update(text.data(), text.size());
    return hash.digest();
}

std::optional<CompactForm> read_compact_form(const std::filesystem::path& path, DefinitionFile& definition) {
    if (!definition.is_regular()) return std::nullopt;
    Descriptor form{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (form.fd < 0) return std::nullopt;
    Header header;
    if (!read_exactly(form.fd, &header, sizeof header) || !stamped_alike(header, definition.info()))
        return std::nullopt;
    const std::optional<std::uint64_t> definition_hash = definition.content_hash();
    if (definition_hash != header.definition_hash) return std::nullopt;
    try {
        CompactReader in(form.fd, header.payload_size);
        CompactForm read;
        // Read as a definition is, so its values have the kinds the components expect.
        read.settings = read_definition(in.text()).json;
        read.added_tokens = read_added_tokens(in);
        if (!read.settings.contains("model")) return std::nullopt;
        read.model = read_compact_model(read.settings["model"], in);
        in.finish(header.payload_hash);
        return read;
    } catch (const std::exception&) {
        // Whatever is wrong with it, the definition is read instead.
        return std::nullopt;
    }
}

void write_compact_form(const std::filesystem::path& path, const struct stat& definition_info,
                        std::uint64_t definition_hash, const std::string& settings,
                        const std::vector<AddedToken>& added_tokens, const Model& model) {
    CompactWriter payload;
    payload.text(settings);
    write_added_tokens(payload, added_tokens);
    if (!model.write_compact(payload)) return;
    Header header;
    header.definition_size = static_cast<std::uint64_t>(definition_info.st_size);
    header.definition_seconds = definition_info.st_mtim.tv_sec;
    header.definition_nanoseconds = definition_info.st_mtim.tv_nsec;
    header.definition_hash = definition_hash;
    header.payload_size = payload.bytes().size();
    ContentHash payload_hash;
    payload_hash.update(payload.bytes().data(), payload.bytes().size());
    header.payload_hash = payload_hash.digest();

    // Written beside its final place and moved there whole once it is on
    // the disk, so no reader ever meets half a form.
    std::string temporary = path.string() + ".XXXXXX";
    Descriptor file{::mkostemp(temporary.data(), O_CLOEXEC)};
    if (file.fd < 0) return;
    const bool written = write_all(file.fd, &header, sizeof header) &&
                         write_all(file.fd, payload.bytes().data(), payload.bytes().size()) && ::fsync(file.fd) == 0;
    const int closed = ::close(file.fd);
    file.fd = -1;
    if (!written || closed != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) ::unlink(temporary.c_str());
}

}  // namespace quillora::tokenizer
