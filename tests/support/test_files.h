#pragma once

#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <vector>

// Small file helpers the tests share for building fixtures on disk.
namespace quillora::testing {

// The whole file as bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Writes the bytes, replacing the file and creating its missing parent folders.
void write_file(const std::filesystem::path& path, const std::string& bytes);

// Every entry below `root`, relative to it, folders ending in "/", sorted.
std::vector<std::string> tree(const std::filesystem::path& root);

// While alive, this process may not write a file beyond `bytes`, as on a full
// disk: a write past it fails instead of raising SIGXFSZ.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit previous_{};
    void (*previous_handler_)(int) = nullptr;
};

}  // namespace quillora::testing
