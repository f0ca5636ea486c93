#pragma once

#include "core/json.h"
#include "models/text_segment.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace quillora {

class FileScanner;

namespace extraction {

// Office files are untrusted ZIP containers: these bound what one file may
// make us decompress, parse and hold, so a crafted file fails as that file's
// error instead of exhausting memory or time. Each is checked while the file
// is read, and each leaves real documents far inside it: a workbook of
// 50,000 rows by 10 columns decompresses to 25 MB in 1.35 million elements
// (500,000 cells, 100,000 shared strings) and gives 7 MB of text; a report
// of 300 pages decompresses to 4 MB and gives 1.5 MB of text.
constexpr std::int64_t MAX_XML_PART_BYTES = 64LL * 1024 * 1024;
constexpr std::int64_t MAX_TOTAL_XML_BYTES = 128LL * 1024 * 1024;
constexpr int MAX_ZIP_ENTRIES = 10000;
// Relationships of one part (a presentation lists one per slide, master and
// layout; a workbook one per sheet).
constexpr int MAX_RELATIONSHIPS = 4 * MAX_ZIP_ENTRIES;
// Elements of one document, over all its parts: six times those of the
// 50,000-by-10 workbook, and what the reader gets through in about half a
// second.
constexpr std::int64_t MAX_XML_ELEMENTS = 8LL * 1000 * 1000;
// Office parts nest some thirty levels deep; a document nesting hundreds of
// tables in tables is still far inside this.
constexpr std::size_t MAX_XML_DEPTH = 512;
// Of one element, namespace declarations included (a document's root
// declares about forty).
constexpr std::size_t MAX_XML_ATTRIBUTES = 512;
constexpr std::size_t MAX_XML_TAG_BYTES = 1024 * 1024;
// The text one document may give: some 10,000 pages of prose, four times
// that of the 50,000-by-10 workbook.
constexpr std::size_t MAX_DOCUMENT_TEXT_BYTES = 32 * 1024 * 1024;
// A worksheet whose recorded extent would yield more fields than this is cut
// to the rows and columns that actually hold cells.
constexpr std::int64_t MAX_SHEET_FIELDS = 16LL * 1024 * 1024;
// The sheet's own limits: a row or a column beyond them names no cell.
constexpr std::int64_t MAX_SHEET_ROW = 1048576;
constexpr std::int64_t MAX_SHEET_COLUMN = 16384;
// Cells of one workbook, empty ones included, and its shared strings: eight
// and twenty times those of the 50,000-by-10 workbook.
constexpr std::int64_t MAX_WORKBOOK_CELLS = 4LL * 1000 * 1000;
constexpr std::int64_t MAX_SHARED_STRINGS = 2LL * 1000 * 1000;

// The first `max_code_points` characters of what `FileScanner::extract_text`
// gives for the file (all of it when it is shorter). A plain-text file is
// read and decoded only as far as needed; a document is extracted, then cut
// without decoding its whole text.
std::string extract_text_head(const FileScanner& scanner, const std::string& filepath, std::size_t max_code_points);

}  // namespace extraction
}  // namespace quillora
