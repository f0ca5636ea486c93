// The text-extraction half of FileScanner: plain text, PDF through Poppler,
// and DOCX, XLSX and PPTX read from their ZIP parts with the bounded XML
// reader (workbooks in workbook_text.cpp).
#include "services/files/text_extraction.h"
#include "services/files/scanner.h"

#include "core/error.h"
#include "core/text.h"
#include "services/files/office_package.h"
#include "services/files/pdf_text.h"
#include "services/files/regular_file.h"
#include "services/files/workbook_text.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace quillora {

namespace {

using extraction::OfficePackage;
using extraction::Relationships;

const std::string RELATIONSHIPS_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
const std::string WORD_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
const std::string SLIDE_NS = "http://schemas.openxmlformats.org/presentationml/2006/main";
const std::string DRAWING_NS = "http://schemas.openxmlformats.org/drawingml/2006/main";

// ---------------------------------------------------------------- plain text

// Plain text read piece by piece, decoded as the whole file would be: a
// piece is cut before a sequence still lacking bytes and before a final
// "\r", which may be the first half of "\r\n".
class PlainTextReader {
public:
    explicit PlainTextReader(const std::string& path) : file_(path) {}

    // The next decoded piece; empty at the end of the file.
    std::string next() {
        while (true) {
            char buffer[65536];
            const std::size_t got = file_.read_into(buffer, sizeof buffer);
            pending_.append(buffer, got);
            const bool at_end = got == 0;
            std::size_t cut = at_end ? pending_.size() : text::complete_prefix_length(pending_);
            if (!at_end && cut > 0 && pending_[cut - 1] == '\r') --cut;
            std::string piece = pending_.substr(0, cut);
            pending_.erase(0, cut);
            text::drop_invalid_utf8_in_place(piece);
            text::normalise_line_ends(piece);
            if (!piece.empty() || at_end) return piece;
        }
    }

private:
    extraction::RegularFile file_;
    std::string pending_;
};

// ---------------------------------------------------------------- DOCX

// Text of one run: its text, tabs, line breaks (page and column breaks give
// nothing) and non-breaking hyphens.
void append_run_text(xml::Reader& xml, std::string& out) {
    while (xml.next_child()) {
        if (xml.is(WORD_NS, "t")) {
            xml.append_text(out);
            continue;
        }
        if (xml.is(WORD_NS, "tab") || xml.is(WORD_NS, "ptab")) {
            out += '\t';
        } else if (xml.is(WORD_NS, "cr")) {
            out += '\n';
        } else if (xml.is(WORD_NS, "br")) {
            const std::string_view type = xml.attribute(WORD_NS, "type");
            if (type.empty() || type == "textWrapping") out += '\n';
        } else if (xml.is(WORD_NS, "noBreakHyphen")) {
            out += '-';
        }
        xml.skip();
    }
}

void append_paragraph_text(xml::Reader& xml, std::string& out) {
    while (xml.next_child()) {
        if (xml.is(WORD_NS, "r")) {
            append_run_text(xml, out);
        } else if (xml.is(WORD_NS, "hyperlink")) {
            while (xml.next_child()) {
                if (xml.is(WORD_NS, "r"))
                    append_run_text(xml, out);
                else
                    xml.skip();
            }
        } else {
            xml.skip();
        }
    }
}

// ---------------------------------------------------------------- PPTX

void append_text_frame_text(xml::Reader& xml, std::string& out) {
    bool first_paragraph = true;
    while (xml.next_child(DRAWING_NS, "p")) {
        if (!first_paragraph) out += '\n';
        first_paragraph = false;
        while (xml.next_child()) {
            if (xml.is(DRAWING_NS, "r") || xml.is(DRAWING_NS, "fld")) {
                while (xml.next_child()) {
                    if (xml.is(DRAWING_NS, "t"))
                        xml.append_text(out);
                    else
                        xml.skip();
                }
            } else if (xml.is(DRAWING_NS, "br")) {
                out += '\v';
                xml.skip();
            } else {
                xml.skip();
            }
        }
    }
}

// An auto shape: its text frame's text, or nothing for a picture placeholder.
std::optional<std::string> shape_text(xml::Reader& xml) {
    std::string text;
    bool picture_placeholder = false;
    while (xml.next_child()) {
        if (xml.is(SLIDE_NS, "nvSpPr")) {
            while (xml.next_child(SLIDE_NS, "nvPr")) {
                while (xml.next_child()) {
                    if (xml.is(SLIDE_NS, "ph") && xml.attribute("type") == "pic") picture_placeholder = true;
                    xml.skip();
                }
            }
        } else if (xml.is(SLIDE_NS, "txBody")) {
            text.clear();
            append_text_frame_text(xml, text);
        } else {
            xml.skip();
        }
    }
    if (picture_placeholder) return std::nullopt;
    return text;
}

std::string slide_text(OfficePackage& package, const std::string& part) {
    std::string out;
    bool first_shape = true;
    package.read_part(part, [&](xml::Reader& xml) {
        xml.enter_root(SLIDE_NS, "sld");
        while (xml.next_child(SLIDE_NS, "cSld")) {
            while (xml.next_child(SLIDE_NS, "spTree")) {
                // Only shapes standing directly on the slide; groups, pictures,
                // tables, charts and connectors carry no text frame of their own.
                while (xml.next_child(SLIDE_NS, "sp")) {
                    const std::optional<std::string> text = shape_text(xml);
                    if (!text) continue;
                    if (!first_shape) out += '\n';
                    first_shape = false;
                    out += *text;
                    if (out.size() > extraction::MAX_DOCUMENT_TEXT_BYTES) throw Error(part + " holds too much text");
                }
            }
        }
    });
    return out;
}

// Joins the segments' texts with "\n".
std::string joined_text(std::vector<TextSegment> segments) {
    if (segments.size() == 1) return std::move(segments.front().text);
    std::string joined;
    bool first = true;
    for (const TextSegment& segment : segments) {
        if (!first) joined += '\n';
        first = false;
        joined += segment.text;
    }
    return joined;
}

}  // namespace

// ---------------------------------------------------------------- FileScanner

std::vector<TextSegment> FileScanner::extract_text_with_meta(const std::string& filepath) const {
    const std::string extension = file_extension(filepath);
    if (extension == ".pdf") return _extract_pdf_with_meta(filepath);
    if (OFFICE_EXTENSIONS.count(extension)) return _extract_office_with_meta(extension, filepath);
    std::vector<TextSegment> segments;
    if (TEXT_EXTENSIONS.count(extension)) {
        // Moved in: a list initialiser would copy the whole text.
        segments.push_back(TextSegment{_extract_text_file(filepath), Json{{"type", "text"}}});
    }
    return segments;
}

std::string FileScanner::extract_text(const std::string& filepath) const {
    return joined_text(extract_text_with_meta(filepath));
}

std::string FileScanner::_extract_text_file(const std::string& filepath) const {
    extraction::RegularFile file(filepath);
    std::string text = file.read_all();
    text::drop_invalid_utf8_in_place(text);
    text::normalise_line_ends(text);
    return text;
}

std::vector<TextSegment> FileScanner::_extract_pdf_with_meta(const std::string& filepath) const {
    extraction::RegularFile file(filepath);
    const std::string bytes = file.read_all();
    std::vector<TextSegment> segments;
    int page = 0;
    for (std::string& text : pdf_text::page_texts(bytes, filepath))
        segments.push_back({std::move(text), Json{{"page", ++page}}});
    return segments;
}

std::vector<TextSegment> FileScanner::_extract_office_with_meta(const std::string& ext,
                                                                const std::string& filepath) const {
    if (ext == ".docx") return _extract_docx_with_meta(filepath);
    if (ext == ".xlsx") return _extract_xlsx_with_meta(filepath);
    if (ext == ".pptx") return _extract_pptx_with_meta(filepath);
    return {};
}

std::vector<TextSegment> FileScanner::_extract_docx_with_meta(const std::string& filepath) const {
    OfficePackage package(filepath);
    const std::string part = package.main_part();
    std::string body;
    package.read_part(part, [&](xml::Reader& xml) {
        xml.enter_root(WORD_NS, "document");
        bool first = true;
        while (xml.next_child(WORD_NS, "body")) {
            // Only paragraphs standing directly in the body: tables, text boxes,
            // headers and notes are not read.
            while (xml.next_child(WORD_NS, "p")) {
                if (!first) body += '\n';
                first = false;
                append_paragraph_text(xml, body);
            }
        }
    });
    std::vector<TextSegment> segments;
    segments.push_back(TextSegment{std::move(body), Json::object()});
    return segments;
}

std::vector<TextSegment> FileScanner::_extract_xlsx_with_meta(const std::string& filepath) const {
    OfficePackage package(filepath);
    return extraction::workbook_segments(package);
}

std::vector<TextSegment> FileScanner::_extract_pptx_with_meta(const std::string& filepath) const {
    OfficePackage package(filepath);
    const std::string presentation_part = package.main_part();
    const Relationships rels = package.relationships(presentation_part);

    std::vector<std::string> slide_ids;
    package.read_part(presentation_part, [&](xml::Reader& xml) {
        xml.enter_root(SLIDE_NS, "presentation");
        while (xml.next_child(SLIDE_NS, "sldIdLst")) {
            while (xml.next_child()) {
                if (xml.is(SLIDE_NS, "sldId")) {
                    // Every slide has a part of its own.
                    if (static_cast<int>(slide_ids.size()) >= package.entry_count()) {
                        throw Error(filepath + " lists more slides than it holds parts");
                    }
                    slide_ids.emplace_back(xml.attribute(RELATIONSHIPS_NS, "id"));
                }
                xml.skip();
            }
        }
    });

    std::vector<TextSegment> segments;
    std::size_t text_bytes = 0;
    for (std::size_t index = 0; index < slide_ids.size(); ++index) {
        const extraction::Relationship& rel = extraction::relationship(rels, slide_ids[index], presentation_part);
        if (rel.type != extraction::REL_SLIDE) throw Error("slide " + slide_ids[index] + " is not a slide part");
        segments.push_back({slide_text(package, rel.target), Json{{"slide", static_cast<int>(index + 1)}}});
        text_bytes += segments.back().text.size();
        if (text_bytes > extraction::MAX_DOCUMENT_TEXT_BYTES) throw Error(filepath + " holds too much text");
    }
    return segments;
}

// ---------------------------------------------------------------- read_file's head

std::string extraction::extract_text_head(const FileScanner& scanner, const std::string& filepath,
                                          std::size_t max_code_points) {
    std::string head;
    std::size_t code_points = 0;
    // Appends `text` until the head is full; true once it is.
    auto take = [&](std::string_view text) {
        const std::size_t wanted = max_code_points - code_points;
        const std::size_t length = text::length(text);
        if (length < wanted) {
            head += text;
            code_points += length;
            return false;
        }
        head += text::slice(text, 0, wanted);
        code_points = max_code_points;
        return true;
    };
    if (FileScanner::TEXT_EXTENSIONS.count(file_extension(filepath))) {
        PlainTextReader reader(filepath);
        while (true) {
            const std::string piece = reader.next();
            if (piece.empty() || take(piece)) return head;
        }
    }
    bool first = true;
    for (const TextSegment& segment : scanner.extract_text_with_meta(filepath)) {
        if (!first && take("\n")) return head;
        first = false;
        if (take(segment.text)) return head;
    }
    return head;
}

}  // namespace quillora
