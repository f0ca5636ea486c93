#include "services/files/regular_file.h"

#include "core/error.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace quillora::extraction {

namespace {

// A fresh buffer of many megabytes costs more in page faults than in
// copying; asking for huge pages, where the system lends them, makes one
// fault of every 512.
void use_huge_pages([[maybe_unused]] char* buffer, [[maybe_unused]] std::size_t size) {
#ifdef MADV_HUGEPAGE
    constexpr std::size_t HUGE_PAGE = 2 * 1024 * 1024;
    if (size < 4 * HUGE_PAGE) return;
    const auto start = (reinterpret_cast<std::uintptr_t>(buffer) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(buffer) + size) & ~(HUGE_PAGE - 1);
    if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#endif
}

}  // namespace

RegularFile::RegularFile(const std::string& path) : path_(path) {
    // O_NONBLOCK so that opening a FIFO returns at once; it is refused below.
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw Error("cannot open " + path + ": " + std::strerror(errno));
    struct stat info {};
    if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        throw Error("not a regular file: " + path);
    }
    size_hint_ = static_cast<std::size_t>(info.st_size);
}

RegularFile::~RegularFile() {
    if (fd_ >= 0) ::close(fd_);
}

int RegularFile::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

std::size_t RegularFile::read_into(char* buffer, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t got = ::read(fd_, buffer + filled, size - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw Error("cannot read " + path_ + ": " + std::strerror(errno));
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    return filled;
}

std::string RegularFile::read(std::size_t limit) {
    std::string data;
    char buffer[65536];
    while (data.size() < limit) {
        const std::size_t got = read_into(buffer, std::min(sizeof buffer, limit - data.size()));
        if (got == 0) break;
        data.append(buffer, got);
    }
    return data;
}

std::string RegularFile::read_all() {
    // One read into a buffer of the file's size; a file that grew meanwhile
    // is read on to its end.
    std::string data;
    data.reserve(size_hint_);
    use_huge_pages(data.data(), size_hint_);
    data.resize(size_hint_);
    data.resize(read_into(data.data(), data.size()));
    if (data.size() == size_hint_) data += read(std::string::npos);
    return data;
}

}  // namespace quillora::extraction
