#pragma once

#include "core/json.h"
#include "models/text_segment.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace quillora {

namespace extraction {

// Office files are untrusted ZIP containers: these bound what one file may
// make us decompress and hold, so a crafted file fails instead of exhausting
// memory.
constexpr std::int64_t MAX_XML_PART_BYTES = 64LL * 1024 * 1024;
constexpr std::int64_t MAX_TOTAL_XML_BYTES = 256LL * 1024 * 1024;
constexpr int MAX_ZIP_ENTRIES = 10000;
// A worksheet whose recorded extent would yield more fields than this is cut
// to the rows and columns that actually hold cells.
constexpr std::int64_t MAX_SHEET_FIELDS = 16LL * 1024 * 1024;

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
    std::string read_all();

private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace extraction
}  // namespace quillora
