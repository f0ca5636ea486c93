#pragma once

#include "models/text_segment.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quillora {

// The extension of the last component of `path`: from its last dot,
// lower-cased, provided something other than a dot comes before that dot;
// otherwise empty (".env", "Makefile").
std::string file_extension(std::string_view path);

// The last component of a '/'-separated path (the whole text when it has no '/').
std::string file_name(std::string_view path);

struct FolderEstimate {
    std::int64_t total_bytes = 0;
    std::int64_t file_count = 0;
    std::vector<std::string> files;

    bool operator==(const FolderEstimate&) const = default;
};

// A file the walk kept, with the size it read when it tested the file.
struct WalkedFile {
    std::string path;
    std::int64_t size = 0;
};

// Told what a walk looks at, for keeping its outcome while nothing changes:
// each folder just before the walk reads it (its ignore file or its
// listing), and each symbolic link among the entries it lists.
class WalkObserver {
public:
    virtual ~WalkObserver() = default;
    virtual void before_reading(const std::string& folder) = 0;
    virtual void met_link() = 0;
};

// One filtered walk of a folder tree, produced lazily: a folder is listed and
// a file tested only when the next path is asked for. A folder whose ignore
// rules exclude everything below it is never entered.
//
// The binary probe's verdict on a plain-text file is remembered for the
// process by the file's identity, size and times, so a file that has not
// changed since a walk looked at it is not opened again.
class FileWalk {
public:
    explicit FileWalk(std::string directory, WalkObserver* observer = nullptr);
    ~FileWalk();
    FileWalk(FileWalk&&) noexcept;
    FileWalk& operator=(FileWalk&&) noexcept;

    // The next kept file, or nothing once the walk is over.
    std::optional<std::string> next();
    // The same, with the file's size, so that no caller sizes it again.
    std::optional<WalkedFile> next_with_size();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Decides which files of a folder the program reads, and turns one file into
// text. Holds no state; the walk lives in scanner.cpp, the extraction
// operations in text_extraction.cpp.
class FileScanner {
public:
    static constexpr std::int64_t MAX_FILE_SIZE = 1000000;
    static const std::unordered_set<std::string> TEXT_EXTENSIONS;
    static const std::unordered_set<std::string> OFFICE_EXTENSIONS;
    static const std::unordered_set<std::string> SUPPORTED_EXTENSIONS;
    static const std::unordered_set<std::string> SKIP_DIRS;
    static const std::unordered_set<std::string> SKIP_FILES;
    static const std::vector<std::string> SKIP_SUFFIXES;

    static constexpr std::string_view IGNORE_FILE_NAME = ".gitignore";
    static constexpr std::string_view SKIP_DIR_SUFFIX = ".egg-info";
    static constexpr std::size_t BINARY_PROBE_BYTES = 8192;

    FileScanner() = default;

    // Every kept file, in walk order. A missing or unlistable folder gives none.
    std::vector<std::string> scan_directory(const std::string& directory, WalkObserver* observer = nullptr) const;

    // Total size, count and paths of the kept files.
    FolderEstimate estimate_folder_size(const std::string& directory) const;

    FileWalk _walk_filtered(const std::string& directory, WalkObserver* observer = nullptr) const;

    // Whether a NUL byte occurs among the first BINARY_PROBE_BYTES bytes.
    // Throws quillora::Error when the path is no regular file or cannot be read.
    bool _is_binary(const std::string& filepath) const;

    // Text extraction: one segment per page, sheet or slide; none for an
    // unsupported extension. Throws quillora::Error when the file cannot be read.
    std::vector<TextSegment> extract_text_with_meta(const std::string& filepath) const;
    // The segment texts joined with "\n".
    std::string extract_text(const std::string& filepath) const;

    std::string _extract_text_file(const std::string& filepath) const;
    std::vector<TextSegment> _extract_pdf_with_meta(const std::string& filepath) const;
    std::vector<TextSegment> _extract_office_with_meta(const std::string& ext, const std::string& filepath) const;
    std::vector<TextSegment> _extract_docx_with_meta(const std::string& filepath) const;
    std::vector<TextSegment> _extract_xlsx_with_meta(const std::string& filepath) const;
    std::vector<TextSegment> _extract_pptx_with_meta(const std::string& filepath) const;
};

}  // namespace quillora
