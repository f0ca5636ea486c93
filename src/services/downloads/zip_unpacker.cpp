#include "services/downloads/zip_unpacker.h"

#include "core/error.h"
#include "core/files.h"
#include "core/paths.h"

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipfileinfo.h>

#include <QStringList>

#include <sys/stat.h>
#include <algorithm>
#include <string>

namespace quillora::zip_unpacker {

namespace fs = std::filesystem;

namespace {

constexpr qint64 READ_CHUNK = 65536;
// Unix file-type bits in the upper half of a member's external attributes.
constexpr quint32 UNIX_TYPE_MASK = 0170000;
constexpr quint32 UNIX_REGULAR = 0100000;
constexpr quint32 UNIX_DIRECTORY = 0040000;

struct MemberPath {
    fs::path relative;
    bool is_folder = false;
};

// The member's relative path, or an Error when the name could leave the
// target or names no file.
MemberPath checked_member_path(const QString& name) {
    const std::string shown = name.toStdString();
    if (name.isEmpty()) throw Error("the archive holds a member without a name");
    if (name.startsWith('/') || name.startsWith('\\') || (name.size() >= 2 && name.at(1) == ':')) {
        throw Error("the archive member " + shown + " has an absolute name");
    }
    MemberPath member;
    member.is_folder = name.endsWith('/');
    for (const QString& part : name.split('/', Qt::SkipEmptyParts)) {
        if (part == "..") throw Error("the archive member " + shown + " steps out of its folder");
        if (part == ".") continue;
        member.relative /= part.toStdString();
    }
    if (member.relative.empty()) {
        if (member.is_folder) return member;
        throw Error("the archive member " + shown + " names no file");
    }
    return member;
}

void refuse_special_member(const QuaZipFileInfo64& info) {
    const std::string shown = info.name.toStdString();
    if (info.isSymbolicLink()) throw Error("the archive member " + shown + " is a symbolic link");
    // Archives made on Unix carry the file type; others carry none (zero).
    const quint32 type = (info.externalAttr >> 16) & UNIX_TYPE_MASK;
    if (type != 0 && type != UNIX_REGULAR && type != UNIX_DIRECTORY) {
        throw Error("the archive member " + shown + " is not a regular file");
    }
}

// The canonical folder that will hold `relative`, created if missing, checked
// to lie inside `root` (itself canonical).
fs::path checked_parent(const fs::path& root, const fs::path& relative, const std::string& shown) {
    const fs::path parent = (root / relative).parent_path();
    paths::create_private_dirs(parent);
    const fs::path canonical = fs::canonical(parent);
    const auto [root_end, unused] = std::mismatch(root.begin(), root.end(), canonical.begin(), canonical.end());
    if (root_end != root.end()) throw Error("the archive member " + shown + " would land outside its folder");
    return canonical;
}

class Extraction {
public:
    Extraction(const fs::path& archive, const fs::path& target, std::uint64_t max_bytes)
        : archive_(archive),
          root_(fs::canonical(target)),
          max_bytes_(max_bytes),
          zip_(QString::fromStdString(archive.string())) {
        if (!zip_.open(QuaZip::mdUnzip)) throw Error("not a readable ZIP archive: " + archive_.string());
    }
    ~Extraction() { zip_.close(); }

    void run() {
        for (bool more = zip_.goToFirstFile(); more; more = zip_.goToNextFile()) extract_current();
        if (zip_.getZipError() != UNZ_OK) throw Error("damaged ZIP archive: " + archive_.string());
    }

private:
    void extract_current() {
        QuaZipFileInfo64 info;
        if (!zip_.getCurrentFileInfo(&info)) throw Error("damaged ZIP archive: " + archive_.string());
        const std::string shown = info.name.toStdString();
        refuse_special_member(info);
        const MemberPath member = checked_member_path(info.name);
        if (member.is_folder) {
            // The folder is the parent of a name inside it, checked like any other.
            if (!member.relative.empty()) checked_parent(root_, member.relative / "entry", shown);
            return;
        }
        const fs::path destination = checked_parent(root_, member.relative, shown) / member.relative.filename();
        if (fs::is_symlink(destination) || fs::is_directory(destination)) {
            throw Error("the archive member " + shown + " would replace a folder or a link");
        }
        write_member(destination, shown);
    }

    void write_member(const fs::path& destination, const std::string& shown) {
        QuaZipFile entry(&zip_);
        if (!entry.open(QIODevice::ReadOnly)) throw Error("cannot read the archive member " + shown);
        files::FileOutput out(destination, files::FileOutput::Mode::replace);
        paths::make_private_file(destination);
        std::string buffer(READ_CHUNK, '\0');
        while (true) {
            const qint64 got = entry.read(buffer.data(), READ_CHUNK);
            if (got < 0) throw Error("damaged archive member " + shown);
            if (got == 0) break;
            written_ += static_cast<std::uint64_t>(got);
            if (written_ > max_bytes_) throw Error("the archive unpacks to more than the allowed size");
            out.write(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        }
        entry.close();
        if (entry.getZipError() != UNZ_OK) throw Error("damaged archive member " + shown);
        out.finish();
    }

    fs::path archive_;
    fs::path root_;
    std::uint64_t max_bytes_;
    std::uint64_t written_ = 0;
    QuaZip zip_;
};

}  // namespace

void extract_all(const fs::path& archive, const fs::path& target, std::uint64_t max_bytes) {
    Extraction extraction(archive, target, max_bytes);
    extraction.run();
}

void move_into_place(const fs::path& source, const fs::path& target) {
    paths::create_private_dirs(target);
    for (const auto& entry : fs::directory_iterator(source)) {
        const fs::path destination = target / entry.path().filename();
        const bool both_folders = entry.is_directory() && !entry.is_symlink() && fs::is_directory(destination) &&
                                  !fs::is_symlink(destination);
        if (both_folders) {
            move_into_place(entry.path(), destination);
            continue;
        }
        // A rename replaces a file in one step; an entry of the other kind goes first.
        const bool source_folder = entry.is_directory() && !entry.is_symlink();
        const auto existing = fs::symlink_status(destination);
        if (fs::exists(existing) && (fs::is_directory(existing) != source_folder)) fs::remove_all(destination);
        fs::rename(entry.path(), destination);
    }
}

}  // namespace quillora::zip_unpacker
