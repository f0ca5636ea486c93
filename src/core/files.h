#pragma once

#include <filesystem>
#include <string_view>

// Writing files the user's data or downloads go into. Every failure names the
// file and the system's reason ("No space left on device", "File too large"),
// never a bare "cannot write".
namespace quillora::files {

// A file written front to back with the system's own calls, so a write the
// disk refuses fails at that write, with its reason. New files are created
// readable by their owner only (0600).
class FileOutput {
public:
    enum class Mode {
        replace,  // empties an existing file, creates a missing one
        append,   // keeps what the file holds and writes after it
    };

    // Throws Error naming the path and the reason when the file cannot be opened.
    FileOutput(const std::filesystem::path& path, Mode mode);
    ~FileOutput();
    FileOutput(const FileOutput&) = delete;
    FileOutput& operator=(const FileOutput&) = delete;

    // Writes every byte, or throws Error with the reason of the write that failed.
    void write(std::string_view bytes);
    // The file's length in bytes, including what it held before.
    long long size() const { return size_; }
    // Forces the bytes to the disk and closes the file; throws Error when the
    // system reports that they did not all arrive there.
    void finish();

private:
    [[noreturn]] void fail(const char* what) const;

    std::filesystem::path path_;
    int fd_ = -1;
    long long size_ = 0;
};

// Renames `from` to `to` unless an entry named `to` exists, in one step, so
// nothing of the user's is ever replaced. False when `to` exists; throws
// Error with the reason on any other failure.
bool move_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace quillora::files
