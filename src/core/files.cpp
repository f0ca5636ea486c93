#include "core/files.h"

#include "core/error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace quillora::files {

namespace fs = std::filesystem;

namespace {

std::string reason() { return std::strerror(errno); }

}  // namespace

FileOutput::FileOutput(const fs::path& path, Mode mode) : path_(path) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == Mode::append ? O_APPEND : O_TRUNC);
    do {
        fd_ = ::open(path.c_str(), flags, 0600);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) fail("cannot write");
    struct stat info {};
    if (::fstat(fd_, &info) != 0) fail("cannot write");
    size_ = static_cast<long long>(info.st_size);
}

FileOutput::~FileOutput() {
    if (fd_ >= 0) ::close(fd_);
}

void FileOutput::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        // A short write leaves the rest for the next call, which then reports
        // why the disk takes no more.
        if (written < 0) fail("cannot write");
        bytes.remove_prefix(static_cast<size_t>(written));
        size_ += written;
    }
}

void FileOutput::finish() {
    if (fd_ < 0) return;
    if (::fsync(fd_) != 0 && errno != EINVAL) fail("cannot write");
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) fail("cannot write");
}

void FileOutput::fail(const char* what) const {
    throw Error(std::string(what) + " " + path_.string() + ": " + reason());
}

bool move_without_replacing(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    // File systems without that kind of rename: a hard link fails just as
    // surely when the name is taken.
    if (errno == EINVAL || errno == ENOSYS) {
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return true;
        }
        if (errno == EEXIST) return false;
    }
    throw Error("cannot move " + from.string() + " to " + to.string() + ": " + reason());
}

}  // namespace quillora::files
