#pragma once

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

}  // namespace quillora::testing
