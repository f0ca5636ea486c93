#pragma once

#include <cstddef>
#include <string>

namespace quillora::extraction {

// A read-only descriptor of a regular file. Opening never waits on a FIFO or
// a device; anything but a regular file (after following links) throws
// quillora::Error, as does a file that cannot be opened.
class RegularFile {
public:
    explicit RegularFile(const std::string& path);
    ~RegularFile();
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    int fd() const { return fd_; }
    // Hands the descriptor over; the caller closes it.
    int release();
    // Up to `limit` bytes from the current position.
    std::string read(std::size_t limit);
    // Fills `buffer` as far as the file goes; returns the bytes read.
    std::size_t read_into(char* buffer, std::size_t size);
    // The whole file, read into a buffer sized from its length.
    std::string read_all();

private:
    std::string path_;
    int fd_ = -1;
    std::size_t size_hint_ = 0;  // the length when opened
};

}  // namespace quillora::extraction
