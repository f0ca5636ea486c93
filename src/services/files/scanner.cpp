#include "services/files/scanner.h"

#include "core/error.h"
#include "core/text.h"
#include "services/files/gitignore.h"
#include "services/files/regular_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace quillora {

const std::unordered_set<std::string> FileScanner::TEXT_EXTENSIONS = {
    ".adoc", ".bat",  ".c",      ".cpp",      ".css", ".csv",  ".dart",  ".dockerfile", ".env",  ".ex",
    ".exs",  ".go",   ".gradle", ".h",        ".hs",  ".html", ".java",  ".js",         ".json", ".jsx",
    ".kt",   ".log",  ".lua",    ".makefile", ".md",  ".ml",   ".org",   ".php",        ".pl",   ".ps1",
    ".py",   ".r",    ".rb",     ".rs",       ".rst", ".rtf",  ".scala", ".sh",         ".sql",  ".swift",
    ".tex",  ".toml", ".ts",     ".tsx",      ".txt", ".vim",  ".xml",   ".yaml",       ".yml"};

const std::unordered_set<std::string> FileScanner::OFFICE_EXTENSIONS = {".docx", ".pptx", ".xlsx"};

const std::unordered_set<std::string> FileScanner::SUPPORTED_EXTENSIONS = [] {
    std::unordered_set<std::string> all = TEXT_EXTENSIONS;
    all.insert(OFFICE_EXTENSIONS.begin(), OFFICE_EXTENSIONS.end());
    all.insert(".pdf");
    return all;
}();

const std::unordered_set<std::string> FileScanner::SKIP_DIRS = {
    ".cache",      ".eggs",      ".env",  ".git",         ".gradle",       ".hg",           ".idea",
    ".mypy_cache", ".next",      ".nuxt", ".nyc_output",  ".parcel-cache", ".pytest_cache", ".serverless",
    ".svn",        ".terraform", ".tox",  ".turbo",       ".venv",         ".vscode",       "__pycache__",
    "build",       "coverage",   "dist",  "node_modules", "target",        "vendor",        "venv"};

const std::unordered_set<std::string> FileScanner::SKIP_FILES = {
    ".DS_Store", ".gitkeep",          "Cargo.lock",     "Gemfile.lock", "Thumbs.db", "composer.lock",
    "go.sum",    "package-lock.json", "pnpm-lock.yaml", "poetry.lock",  "yarn.lock"};

const std::vector<std::string> FileScanner::SKIP_SUFFIXES = {".min.js", ".min.css", ".map", ".bundle.js"};

std::string file_name(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string file_extension(std::string_view path) {
    const std::string name = file_name(path);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    if (name.substr(0, dot).find_first_not_of('.') == std::string_view::npos) return {};
    std::string extension(name.substr(dot));
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

namespace {

bool ends_with(std::string_view name, std::string_view suffix) {
    return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

std::string join(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

bool is_regular_file(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(fs::status(path, ec));
}

gitignore::IgnoreSpec read_ignore_file(const std::string& path) {
    extraction::RegularFile file(path);
    return gitignore::IgnoreSpec::from_text(file.read_all());
}

// Whether the byte 0x00 occurs among the first BINARY_PROBE_BYTES bytes read
// from `fd`; nothing when reading fails. `known_size`, when the caller has
// it, saves the read that would only find the end of a short file.
std::optional<bool> head_holds_nul(int fd, std::int64_t known_size = 0) {
    char head[FileScanner::BINARY_PROBE_BYTES];
    const std::size_t wanted =
        known_size > 0 ? std::min(sizeof head, static_cast<std::size_t>(known_size)) : sizeof head;
    std::size_t filled = 0;
    while (filled < wanted) {
        const ssize_t got = ::read(fd, head + filled, wanted - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    return std::memchr(head, '\0', filled) != nullptr;
}

// The binary probe's verdicts, by the file they were made on: a file with
// the same identity, size and times has the same first bytes. A file
// changed within the last moments could change again without its times
// showing it (they tick coarsely), so its verdict is not kept. One flat
// table, since a walk asks once for every plain-text file it keeps.
class ProbeVerdicts {
public:
    std::optional<bool> find(const struct stat& info) {
        const std::lock_guard lock(lock_);
        if (records_.empty()) return std::nullopt;
        const Record* record = locate(info.st_dev, info.st_ino);
        if (!record->used || record->stamp != stamp_of(info)) return std::nullopt;
        return record->binary;
    }
    void remember(const struct stat& info, bool binary) {
        if (!settled(info)) return;
        const std::lock_guard lock(lock_);
        if (records_.empty() || (used_ + 1) * 2 > records_.size()) grow();
        Record* record = locate(info.st_dev, info.st_ino);
        if (!record->used) ++used_;
        *record = {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino), stamp_of(info),
                   binary, true};
    }

private:
    // A folder of this many plain-text files or more is walked with probes again.
    static constexpr std::size_t MAX_KEPT = 1 << 17;
    static constexpr std::time_t SETTLED_SECONDS = 2;

    struct Record {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::uint64_t stamp = 0;  // size and times, mixed
        bool binary = false;
        bool used = false;
    };

    static std::uint64_t mixed(std::uint64_t value) {
        value ^= value >> 33;
        value *= 0xFF51AFD7ED558CCDull;
        value ^= value >> 33;
        value *= 0xC4CEB9FE1A85EC53ull;
        return value ^ (value >> 33);
    }
    static std::uint64_t stamp_of(const struct stat& info) {
        std::uint64_t stamp = mixed(static_cast<std::uint64_t>(info.st_size));
        for (const std::int64_t part :
             {static_cast<std::int64_t>(info.st_mtim.tv_sec), static_cast<std::int64_t>(info.st_mtim.tv_nsec),
              static_cast<std::int64_t>(info.st_ctim.tv_sec), static_cast<std::int64_t>(info.st_ctim.tv_nsec)}) {
            stamp = mixed(stamp ^ static_cast<std::uint64_t>(part));
        }
        return stamp;
    }
    static bool settled(const struct stat& info) {
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        const std::time_t latest = std::max(info.st_mtim.tv_sec, info.st_ctim.tv_sec);
        return now.tv_sec - latest > SETTLED_SECONDS;
    }

    Record* locate(dev_t device, ino_t inode) {
        const std::size_t mask = records_.size() - 1;
        for (std::size_t i = mixed(static_cast<std::uint64_t>(inode) ^ mixed(device)) & mask;; i = (i + 1) & mask) {
            Record& record = records_[i];
            if (!record.used || (record.inode == inode && record.device == device)) return &record;
        }
    }
    // Doubles the table; a full one starts again empty.
    void grow() {
        if (used_ >= MAX_KEPT) {
            records_.assign(records_.size(), Record{});
            used_ = 0;
            return;
        }
        std::vector<Record> old =
            std::exchange(records_, std::vector<Record>(std::max<std::size_t>(1024, records_.size() * 2)));
        for (const Record& record : old) {
            if (record.used) *locate(record.device, record.inode) = record;
        }
    }

    std::mutex lock_;
    std::vector<Record> records_;
    std::size_t used_ = 0;
};

ProbeVerdicts& probe_verdicts() {
    static ProbeVerdicts verdicts;
    return verdicts;
}

// The probe of an open file, remembered for the file it was made on:
// `opened` is what fstat gave for the descriptor, or none yet.
std::optional<bool> probe_open_file(int fd, const struct stat* opened) {
    struct stat info {};
    if (opened)
        info = *opened;
    else if (::fstat(fd, &info) != 0)
        return std::nullopt;
    const std::optional<bool> binary = head_holds_nul(fd, info.st_size);
    if (binary) probe_verdicts().remember(info, *binary);
    return binary;
}

// An open listing of one folder; its descriptor also anchors the calls on
// the folder's files, so their paths are not looked up again from the top.
struct FolderListing {
    struct Close {
        void operator()(DIR* dir) const { ::closedir(dir); }
    };
    std::unique_ptr<DIR, Close> dir;

    int fd() const { return ::dirfd(dir.get()); }
};

}  // namespace

struct FileWalk::State {
    struct Spec {
        gitignore::IgnoreSpec spec;
        std::size_t base_length;  // code points of the base folder's relative path
    };
    struct Folder {
        std::string path;
        std::u32string relative;  // "/"-separated from the top folder, "" for the top
        std::size_t inherited_specs;
    };
    // A file entry as the folder's listing gave it. Symbolic links are
    // followed while listing (to tell links to folders apart), and what
    // that found is kept, so no file is looked at twice.
    struct Entry {
        enum class Kind { Regular, Followed, Other };
        std::string name;
        Kind kind = Kind::Other;
        bool target_found = false;  // Followed: the link led somewhere
        struct stat target {};      // Followed: what it led to
        bool plain_text = false;    // its extension asks for the binary probe
    };

    std::string top;
    WalkObserver* observer = nullptr;
    bool started = false;
    std::vector<Spec> specs;      // ancestors' specs of the current folder, outermost first
    std::vector<Folder> pending;  // folders still to visit, next one last
    Folder current;
    FolderListing listing;     // of the current folder
    std::vector<Entry> files;  // file entries of the current folder
    std::size_t next_file = 0;

    void start();
    void visit(Folder folder);
    std::u32string relative_of(const std::string& name) const;
    bool ignored(std::u32string_view relative) const;
    bool excluded(std::u32string_view relative_folder) const;
    bool passes_name_tests(Entry& entry) const;
    std::optional<std::int64_t> size_if_kept_on_disk(const Entry& entry) const;
    std::optional<std::int64_t> size_if_text_kept(const std::string& name) const;
    bool probe_passes(const std::string& name, const struct stat& info) const;
};

void FileWalk::State::start() {
    started = true;
    if (observer) observer->before_reading(top);
    const std::string top_ignore = join(top, std::string(FileScanner::IGNORE_FILE_NAME));
    if (is_regular_file(top_ignore)) specs.push_back({read_ignore_file(top_ignore), 0});
    pending.push_back({top, U"", specs.size()});
}

void FileWalk::State::visit(Folder folder) {
    specs.resize(folder.inherited_specs);
    files.clear();
    next_file = 0;
    current = std::move(folder);

    // An unlistable folder is passed over with everything below it.
    if (observer && !current.relative.empty()) observer->before_reading(current.path);
    listing.dir.reset(::opendir(current.path.c_str()));
    if (!listing.dir) return;
    std::vector<std::string> subfolders;
    bool has_ignore_file = false;
    while (const dirent* item = ::readdir(listing.dir.get())) {
        std::string name = item->d_name;
        if (name == "." || name == "..") continue;
        unsigned char type = item->d_type;
        if (type == DT_UNKNOWN) {
            struct stat own {};
            if (::fstatat(listing.fd(), name.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0) type = IFTODT(own.st_mode);
        }
        if (type == DT_DIR) {
            if (FileScanner::SKIP_DIRS.count(name) || ends_with(name, FileScanner::SKIP_DIR_SUFFIX)) continue;
            subfolders.push_back(std::move(name));
            continue;
        }
        Entry entry;
        if (type == DT_LNK) {
            if (observer) observer->met_link();
            entry.kind = Entry::Kind::Followed;
            entry.target_found = ::fstatat(listing.fd(), name.c_str(), &entry.target, 0) == 0;
            // A link to a folder counts as a subfolder, and those are never entered.
            if (entry.target_found && S_ISDIR(entry.target.st_mode)) continue;
        } else if (type == DT_REG) {
            entry.kind = Entry::Kind::Regular;
        }
        if (name == FileScanner::IGNORE_FILE_NAME) has_ignore_file = true;
        entry.name = std::move(name);
        files.push_back(std::move(entry));
    }

    if (!current.relative.empty() && has_ignore_file) {
        const std::string nested = join(current.path, std::string(FileScanner::IGNORE_FILE_NAME));
        if (is_regular_file(nested)) specs.push_back({read_ignore_file(nested), current.relative.size()});
    }
    for (auto sub = subfolders.rbegin(); sub != subfolders.rend(); ++sub) {
        std::u32string relative = relative_of(*sub);
        // Every file below such a folder would be dropped by the ignore test,
        // so leaving it unlisted keeps exactly the same files.
        if (excluded(relative)) continue;
        pending.push_back({join(current.path, *sub), std::move(relative), specs.size()});
    }
}

std::u32string FileWalk::State::relative_of(const std::string& name) const {
    std::u32string relative = current.relative;
    if (!relative.empty()) relative.push_back(U'/');
    relative += text::to_code_points(name);
    return relative;
}

bool FileWalk::State::ignored(std::u32string_view relative) const {
    for (const Spec& spec : specs) {
        if (spec.spec.ignores(spec.base_length == 0 ? relative : relative.substr(spec.base_length + 1))) return true;
    }
    return false;
}

bool FileWalk::State::excluded(std::u32string_view relative_folder) const {
    for (const Spec& spec : specs) {
        const auto below_base = spec.base_length == 0 ? relative_folder : relative_folder.substr(spec.base_length + 1);
        if (spec.spec.excludes_folder(below_base)) return true;
    }
    return false;
}

// The tests on the name, cheapest first, and the ignore rules.
bool FileWalk::State::passes_name_tests(Entry& entry) const {
    const std::string& name = entry.name;
    if (FileScanner::SKIP_FILES.count(name)) return false;
    for (const auto& suffix : FileScanner::SKIP_SUFFIXES) {
        if (ends_with(name, suffix)) return false;
    }
    const std::string extension = file_extension(name);
    if (!FileScanner::SUPPORTED_EXTENSIONS.count(extension)) return false;
    if (!specs.empty() && ignored(relative_of(name))) return false;
    entry.plain_text = FileScanner::TEXT_EXTENSIONS.count(extension) > 0;
    return true;
}

// The file's size when it passes the tests on disk: it is sized once and,
// for plain text, its head read once. Dangling links, files removed
// meanwhile and anything that is not a regular file (a FIFO, a device) are
// passed over, never opened.
std::optional<std::int64_t> FileWalk::State::size_if_kept_on_disk(const Entry& entry) const {
    struct stat info {};
    switch (entry.kind) {
        case Entry::Kind::Regular:
            if (entry.plain_text) return size_if_text_kept(entry.name);
            if (::fstatat(listing.fd(), entry.name.c_str(), &info, 0) != 0) return std::nullopt;
            break;
        case Entry::Kind::Followed:
            if (!entry.target_found) return std::nullopt;
            info = entry.target;
            break;
        case Entry::Kind::Other:
            return std::nullopt;
    }
    if (!S_ISREG(info.st_mode) || info.st_size > FileScanner::MAX_FILE_SIZE) return std::nullopt;
    if (entry.plain_text && !probe_passes(entry.name, info)) return std::nullopt;
    return static_cast<std::int64_t>(info.st_size);
}

// A plain-text file the listing showed as regular: it is sized first, and
// opened for its probe only when no verdict on it is known. O_NONBLOCK keeps
// a FIFO put in its place meanwhile from holding up the walk.
std::optional<std::int64_t> FileWalk::State::size_if_text_kept(const std::string& name) const {
    struct stat info {};
    if (::fstatat(listing.fd(), name.c_str(), &info, 0) != 0) return std::nullopt;
    if (!S_ISREG(info.st_mode) || info.st_size > FileScanner::MAX_FILE_SIZE) return std::nullopt;
    if (const std::optional<bool> binary = probe_verdicts().find(info)) {
        if (*binary) return std::nullopt;
        return static_cast<std::int64_t>(info.st_size);
    }
    const int fd = ::openat(listing.fd(), name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    std::optional<std::int64_t> size;
    struct stat opened {};
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_size <= FileScanner::MAX_FILE_SIZE) {
        const std::optional<bool> binary = probe_open_file(fd, &opened);
        if (binary && !*binary) size = static_cast<std::int64_t>(opened.st_size);
    }
    ::close(fd);
    return size;
}

// The binary probe of a file already known to be regular: false when a NUL
// byte is found and when the file cannot be read, so one unreadable file is
// passed over instead of ending the walk.
bool FileWalk::State::probe_passes(const std::string& name, const struct stat& info) const {
    if (const std::optional<bool> binary = probe_verdicts().find(info)) return !*binary;
    const int fd = ::openat(listing.fd(), name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    const std::optional<bool> binary = probe_open_file(fd, nullptr);
    const bool passes = binary && !*binary;
    ::close(fd);
    return passes;
}

FileWalk::FileWalk(std::string directory, WalkObserver* observer) : state_(std::make_unique<State>()) {
    state_->top = std::move(directory);
    state_->observer = observer;
}

FileWalk::~FileWalk() = default;
FileWalk::FileWalk(FileWalk&&) noexcept = default;
FileWalk& FileWalk::operator=(FileWalk&&) noexcept = default;

std::optional<std::string> FileWalk::next() {
    std::optional<WalkedFile> file = next_with_size();
    if (!file) return std::nullopt;
    return std::move(file->path);
}

std::optional<WalkedFile> FileWalk::next_with_size() {
    State& s = *state_;
    if (!s.started) s.start();
    while (true) {
        while (s.next_file < s.files.size()) {
            State::Entry& entry = s.files[s.next_file++];
            if (!s.passes_name_tests(entry)) continue;
            if (const auto size = s.size_if_kept_on_disk(entry))
                return WalkedFile{join(s.current.path, entry.name), *size};
        }
        if (s.pending.empty()) return std::nullopt;
        State::Folder folder = std::move(s.pending.back());
        s.pending.pop_back();
        s.visit(std::move(folder));
    }
}

std::vector<std::string> FileScanner::scan_directory(const std::string& directory, WalkObserver* observer) const {
    std::vector<std::string> paths;
    FileWalk walk = _walk_filtered(directory, observer);
    while (auto path = walk.next()) paths.push_back(std::move(*path));
    return paths;
}

FolderEstimate FileScanner::estimate_folder_size(const std::string& directory) const {
    FolderEstimate estimate;
    FileWalk walk = _walk_filtered(directory);
    // The size the walk read when it kept the file: sizing it again would
    // double the calls on the file system and could disagree with the test.
    while (auto file = walk.next_with_size()) {
        estimate.total_bytes += file->size;
        estimate.files.push_back(std::move(file->path));
    }
    estimate.file_count = static_cast<std::int64_t>(estimate.files.size());
    return estimate;
}

FileWalk FileScanner::_walk_filtered(const std::string& directory, WalkObserver* observer) const {
    return FileWalk(directory, observer);
}

bool FileScanner::_is_binary(const std::string& filepath) const {
    extraction::RegularFile file(filepath);
    const std::optional<bool> binary = head_holds_nul(file.fd());
    if (!binary) throw Error("cannot read " + filepath + ": " + std::strerror(errno));
    return *binary;
}

}  // namespace quillora
