#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Generated office files for the extraction tests and benchmarks: real large
// documents, and small hostile files that decompress to far more than they
// hold. Nothing large is ever committed; each file is written by a generator.
namespace quillora::testing {

// Hands the generator's output to the archive piece by piece.
using PartWriter = std::function<void(std::string_view)>;

struct GeneratedPart {
    std::string name;
    std::function<void(const PartWriter&)> write;
};

// A deflated ZIP archive at `path` holding the parts in order.
void write_office_zip(const std::filesystem::path& path, const std::vector<GeneratedPart>& parts);

// A part whose text is known in full.
GeneratedPart text_part(std::string name, std::string text);

// A workbook of `rows` by `columns` cells as a spreadsheet program writes it
// (shared strings, styles with a date format, numbers, booleans, formulas).
// Returns the text extraction must give for its one worksheet.
std::string write_large_workbook(const std::filesystem::path& path, int rows, int columns);

// A word-processing document of `pages` pages (paragraphs of several runs,
// tables, page breaks). Returns the text extraction must give.
std::string write_long_document(const std::filesystem::path& path, int pages);

// Small files built to take memory or time from a careless reader.
struct HostileFile {
    std::string name;       // names the case in tests and benchmarks
    std::string file_name;  // the fixture's file name, whose extension picks the extractor
    // What the reader must give: the start of its error message, or the
    // whole extracted text when `error` is empty.
    std::string error;
    std::string text;
    std::function<void(const std::filesystem::path&)> write;
};

// The office-file cases, each one fixture.
std::vector<HostileFile> hostile_office_files();

// A plain-text file of `bytes` bytes: lines of ASCII with some two-byte letters.
void write_plain_text(const std::filesystem::path& path, std::size_t bytes);

// A ".gitignore" of `lines` patterns of the common kinds (names, suffixes,
// anchored paths, folder patterns, negations) beside `files` text files, of
// which the returned ones are kept by those rules.
std::vector<std::string> write_ignored_folder(const std::filesystem::path& folder, int lines, int files);

}  // namespace quillora::testing
