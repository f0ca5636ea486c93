#include "ui/markdown_renderer.h"

#include "core/error.h"
#include "core/text.h"

#include <md4c.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <optional>
#include <unordered_map>
#include <vector>

// md4c parses the block and inline structure; the HTML is written here. Where
// md4c follows CommonMark rather than the classic rules the answers are
// written in, the source is prepared before md4c sees it:
// - Fenced code blocks are found here (unindented, closed) and replaced by a
//   one-line HTML block placeholder that the writer swaps for the code.
// - Any other line that md4c would open a fenced block with gets a backslash
//   before each fence character, so it reads as ordinary text.
// - A link target with blanks, which CommonMark does not accept, is put in
//   angle brackets, which it does.
// Every character added that way is remembered and never written out, so a
// preparation that lands in code or an HTML block leaves no trace.
//
// md4c's reading stops at the first line that goes beyond a bound (nesting,
// blocks or text of one top-level block). Then it reads the prepared text
// once only to find all such lines, and again to write the HTML of the
// others; those lines are written as plain text, from the answer as given.
namespace quillora::ui {

namespace {

// Inline tags are ordinary text; HTML blocks stay on, for the placeholders
// of fenced code, and are written as text.
constexpr unsigned PARSER_FLAGS = MD_FLAG_TABLES | MD_FLAG_NOHTMLSPANS;

// The longest link target (and title) that is put in angle brackets.
constexpr std::size_t MAX_LINK_TARGET_SIZE = 1024;

// md4c reads this line as an HTML block that ends on the same line.
constexpr std::string_view FENCE_PLACEHOLDER = "<pre></pre>";

struct FencedBlock {
    std::size_t placeholder_offset = 0;  // where its placeholder stands in the prepared text
    std::string html;
    std::size_t code_size = 0;  // bytes of code in the answer
};

// A line of the prepared text and where it came from in the answer; a
// fenced block's placeholder line stands for all the lines of the block.
struct LineStart {
    std::size_t prepared = 0;
    std::size_t original = 0;
};

struct PreparedSource {
    std::string text;
    std::vector<std::size_t> added;   // offsets in `text` of characters added here, ascending
    std::vector<FencedBlock> fenced;  // in text order
    std::vector<LineStart> lines;     // every line, in order

    // Where `chars` stands in `text`; npos when md4c wrote it from elsewhere.
    std::size_t offset_of(const char* chars) const {
        if (chars < text.data() || chars >= text.data() + text.size()) return std::string_view::npos;
        return static_cast<std::size_t>(chars - text.data());
    }

    // The fenced block whose placeholder starts at `offset`, if any.
    const FencedBlock* fenced_at(std::size_t offset) const {
        if (fenced.empty() || offset == std::string_view::npos) return nullptr;
        const auto found = std::lower_bound(
            fenced.begin(), fenced.end(), offset,
            [](const FencedBlock& block, std::size_t wanted) { return block.placeholder_offset < wanted; });
        return found != fenced.end() && found->placeholder_offset == offset ? &*found : nullptr;
    }

    // The start of the line that holds `offset`.
    std::size_t line_start(std::size_t offset) const {
        const auto after =
            std::upper_bound(lines.begin(), lines.end(), offset,
                             [](std::size_t wanted, const LineStart& line) { return wanted < line.prepared; });
        return after == lines.begin() ? 0 : std::prev(after)->prepared;
    }

    // The start of the line after the one that holds `offset`, or the end of the text.
    std::size_t next_line_start(std::size_t offset) const {
        const auto after =
            std::upper_bound(lines.begin(), lines.end(), offset,
                             [](std::size_t wanted, const LineStart& line) { return wanted < line.prepared; });
        return after == lines.end() ? text.size() : after->prepared;
    }

    // Where the line that starts at `prepared_line` starts in the answer.
    std::size_t original_offset(std::size_t prepared_line) const {
        const auto found =
            std::lower_bound(lines.begin(), lines.end(), prepared_line,
                             [](const LineStart& line, std::size_t wanted) { return line.prepared < wanted; });
        return found == lines.end() ? std::string_view::npos : found->original;
    }
};

bool is_blank_char(char c) { return c == ' ' || c == '\t'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The characters of a fence's language word; bytes of non-ASCII letters are taken whole.
bool is_language_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' || c == '#' ||
           c == '.' || c == '+' || c == '-';
}

std::string_view without_carriage_return(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

std::size_t run_length(std::string_view line, std::size_t start, char c) {
    std::size_t end = start;
    while (end < line.size() && line[end] == c) ++end;
    return end - start;
}

struct OpeningFence {
    std::string_view marker;  // the fence itself, e.g. "```"
    std::string_view language;
};

// A line that opens a fenced block: at least three backticks or tildes from
// the first column, blanks, an optional language word (a leading dot is
// dropped), blanks, nothing else.
std::optional<OpeningFence> opening_fence(std::string_view line) {
    line = without_carriage_return(line);
    if (line.empty() || (line[0] != '`' && line[0] != '~')) return std::nullopt;
    const std::size_t fence_size = run_length(line, 0, line[0]);
    if (fence_size < 3) return std::nullopt;
    std::size_t i = fence_size;
    while (i < line.size() && line[i] == ' ') ++i;
    if (i < line.size() && line[i] == '.') ++i;
    const std::size_t language_start = i;
    while (i < line.size() && is_language_char(line[i])) ++i;
    const std::string_view language = line.substr(language_start, i - language_start);
    while (i < line.size() && line[i] == ' ') ++i;
    if (i != line.size()) return std::nullopt;
    return OpeningFence{line.substr(0, fence_size), language};
}

// The fence of a line that can close a fenced block: the fence, then only
// blanks. Empty for any other line.
std::string_view closing_fence(std::string_view line) {
    line = without_carriage_return(line);
    if (line.empty() || (line[0] != '`' && line[0] != '~')) return {};
    const std::size_t size = run_length(line, 0, line[0]);
    if (size < 3) return {};
    const bool only_blanks =
        std::all_of(line.begin() + static_cast<std::ptrdiff_t>(size), line.end(), [](char c) { return c == ' '; });
    return only_blanks ? line.substr(0, size) : std::string_view();
}

// Where, after any blanks, quote markers and list markers, a line holds a run
// of fence characters that md4c would open a fenced block with; npos if none.
std::size_t fence_run_start(std::string_view line) {
    line = without_carriage_return(line);
    std::size_t i = 0;
    for (;;) {
        while (i < line.size() && (is_blank_char(line[i]) || line[i] == '>')) ++i;
        if (i + 1 < line.size() && (line[i] == '-' || line[i] == '+' || line[i] == '*') && is_blank_char(line[i + 1])) {
            ++i;
            continue;
        }
        std::size_t digits_end = i;
        while (digits_end < line.size() && is_digit(line[digits_end]) && digits_end - i < 9) ++digits_end;
        if (digits_end > i && digits_end + 1 < line.size() && (line[digits_end] == '.' || line[digits_end] == ')') &&
            is_blank_char(line[digits_end + 1])) {
            i = digits_end + 1;
            continue;
        }
        break;
    }
    if (i >= line.size() || (line[i] != '`' && line[i] != '~')) return std::string_view::npos;
    const std::size_t size = run_length(line, i, line[i]);
    if (size < 3) return std::string_view::npos;
    // A backtick fence's info text holds no backtick: "```x```" is inline code.
    if (line[i] == '`' && line.find('`', i + size) != std::string_view::npos) return std::string_view::npos;
    return i;
}

// One character to add before the line's character at `position`.
struct Insertion {
    std::size_t position;
    char character;
};

// Link targets with blanks, `](my file.pdf)` or `](my file.pdf "Title")`,
// get angle brackets around the target.
void bracket_blank_link_targets(std::string_view line, std::vector<Insertion>& insertions) {
    for (std::size_t found = line.find("]("); found != std::string_view::npos; found = line.find("](", found + 2)) {
        std::size_t start = found + 2;
        while (start < line.size() && is_blank_char(line[start])) ++start;
        if (start >= line.size() || line[start] == '<') continue;
        // A longer run is no file name; the bound keeps a line full of "](" linear.
        const std::size_t scan_end = std::min(line.size(), start + MAX_LINK_TARGET_SIZE);
        std::size_t close = start;
        int depth = 0;
        for (; close < scan_end; ++close) {
            const char c = line[close];
            if (c == '\\') {
                ++close;
            } else if (c == '(') {
                ++depth;
            } else if (c == ')') {
                if (depth == 0) break;
                --depth;
            }
        }
        if (close >= scan_end) continue;
        std::size_t end = close;
        while (end > start && is_blank_char(line[end - 1])) --end;
        if (end > start && (line[end - 1] == '"' || line[end - 1] == '\'')) {
            // A title: from an opening quote after a blank to the closing one.
            const std::size_t closing_quote = end - 1;
            for (std::size_t quote = closing_quote - 1; quote > start; --quote) {
                if (line[quote] == line[closing_quote] && is_blank_char(line[quote - 1])) {
                    end = quote;
                    while (end > start && is_blank_char(line[end - 1])) --end;
                    break;
                }
            }
        }
        const std::string_view target = line.substr(start, end - start);
        if (std::none_of(target.begin(), target.end(), is_blank_char)) continue;
        if (std::any_of(target.begin(), target.end(), [](char c) { return c == '<' || c == '>'; })) continue;
        insertions.push_back({start, '<'});
        insertions.push_back({end, '>'});
        found = close;
    }
}

void append_escaped(std::string& out, std::string_view text, bool quotes);

std::string fenced_block_html(std::string_view language, std::string_view code) {
    std::string html = "<pre><code";
    if (!language.empty()) {
        html += " class=\"language-";
        append_escaped(html, language, true);
        html += '"';
    }
    html += '>';
    append_escaped(html, code, false);
    html += "</code></pre>";
    return html;
}

class SourcePreparer {
public:
    explicit SourcePreparer(std::string_view text) : text_(text) {
        prepared_.text.reserve(text.size() + 64);
        find_closing_fences();
    }

    PreparedSource prepare() && {
        std::size_t line_start = 0;
        while (line_start < text_.size()) {
            prepared_.lines.push_back({prepared_.text.size(), line_start});
            const std::size_t line_end = end_of_line(line_start);
            const std::string_view line = text_.substr(line_start, line_end - line_start);
            if (const auto fence = opening_fence(line)) {
                if (const auto closing = closing_line(*fence, line_end)) {
                    add_fenced_block(*fence, text_.substr(line_end + 1, *closing - (line_end + 1)));
                    line_start = end_of_line(*closing) + 1;
                    continue;
                }
            }
            add_line(line);
            if (line_end < text_.size()) prepared_.text += '\n';
            line_start = line_end + 1;
        }
        return std::move(prepared_);
    }

private:
    std::size_t end_of_line(std::size_t start) const {
        const std::size_t end = text_.find('\n', start);
        return end == std::string_view::npos ? text_.size() : end;
    }

    void find_closing_fences() {
        for (std::size_t start = 0; start < text_.size();) {
            const std::size_t end = end_of_line(start);
            const std::string_view fence = closing_fence(text_.substr(start, end - start));
            if (!fence.empty()) closing_fences_[fence].push_back(start);
            start = end + 1;
        }
    }

    // The start of the line that closes the block opening on the line that
    // ends at `opening_end`; none while the block is not closed.
    std::optional<std::size_t> closing_line(const OpeningFence& fence, std::size_t opening_end) const {
        const auto lines = closing_fences_.find(fence.marker);
        if (lines == closing_fences_.end()) return std::nullopt;
        const auto closing = std::lower_bound(lines->second.begin(), lines->second.end(), opening_end + 1);
        if (closing == lines->second.end()) return std::nullopt;
        return *closing;
    }

    void add_fenced_block(const OpeningFence& fence, std::string_view code_lines) {
        std::string without_returns;
        if (code_lines.find('\r') != std::string_view::npos) {
            std::remove_copy(code_lines.begin(), code_lines.end(), std::back_inserter(without_returns), '\r');
            code_lines = without_returns;
        }
        prepared_.fenced.push_back(
            {prepared_.text.size(), fenced_block_html(fence.language, code_lines), code_lines.size()});
        prepared_.text += FENCE_PLACEHOLDER;
        prepared_.text += '\n';
    }

    void add_line(std::string_view line) {
        if (line.find("](") == std::string_view::npos && fence_run_start(line) == std::string_view::npos) {
            prepared_.text.append(line);
            return;
        }
        insertions_.clear();
        if (const std::size_t fence = fence_run_start(line); fence != std::string_view::npos) {
            const std::size_t size = run_length(line, fence, line[fence]);
            for (std::size_t i = fence; i < fence + size; ++i) insertions_.push_back({i, '\\'});
        }
        bracket_blank_link_targets(line, insertions_);
        std::stable_sort(insertions_.begin(), insertions_.end(),
                         [](const Insertion& a, const Insertion& b) { return a.position < b.position; });
        std::size_t copied = 0;
        for (const Insertion& insertion : insertions_) {
            prepared_.text.append(line.substr(copied, insertion.position - copied));
            prepared_.added.push_back(prepared_.text.size());
            prepared_.text += insertion.character;
            copied = insertion.position;
        }
        prepared_.text.append(line.substr(copied));
    }

    std::string_view text_;
    // Starts of the lines that can close a fenced block, by their fence.
    std::unordered_map<std::string_view, std::vector<std::size_t>> closing_fences_;
    PreparedSource prepared_;
    std::vector<Insertion> insertions_;
};

// --- HTML writing ---

constexpr std::array<bool, 256> needs_escape(bool quotes) {
    std::array<bool, 256> table{};
    table['&'] = table['<'] = table['>'] = true;
    table['"'] = quotes;
    return table;
}
constexpr std::array<bool, 256> TEXT_ESCAPES = needs_escape(false);
constexpr std::array<bool, 256> ATTRIBUTE_ESCAPES = needs_escape(true);

// Whether any of the eight bytes in `word` is `c`.
constexpr std::uint64_t has_byte(std::uint64_t word, unsigned char c) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    const std::uint64_t x = word ^ (ones * c);
    return (x - ones) & ~x & (ones << 7);
}

// Where the first character that needs escaping is, from `from`; eight bytes
// are looked at together while none of them does.
std::size_t next_escape(std::string_view text, std::size_t from, bool quotes) {
    const std::array<bool, 256>& escapes = quotes ? ATTRIBUTE_ESCAPES : TEXT_ESCAPES;
    std::size_t i = from;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        if (has_byte(word, '&') | has_byte(word, '<') | has_byte(word, '>') | (quotes ? has_byte(word, '"') : 0)) break;
    }
    for (; i < text.size(); ++i)
        if (escapes[static_cast<unsigned char>(text[i])]) return i;
    return i;
}

void append_escaped(std::string& out, std::string_view text, bool quotes) {
    std::size_t run = 0;
    for (std::size_t i = next_escape(text, 0, quotes); i < text.size(); i = next_escape(text, run, quotes)) {
        out.append(text.substr(run, i - run));
        switch (text[i]) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += "&quot;";
                break;
        }
        run = i + 1;
    }
    out.append(text.substr(run));
}

// Where the first paragraph of a plain line ends: at most PLAIN_SEGMENT_SIZE
// bytes, after a blank in its second half if there is one, never inside a
// character.
std::size_t plain_segment_size(std::string_view line) {
    if (line.size() <= PLAIN_SEGMENT_SIZE) return line.size();
    const std::string_view window = line.substr(0, PLAIN_SEGMENT_SIZE);
    const std::size_t blank = window.rfind(' ');
    if (blank != std::string_view::npos && blank >= PLAIN_SEGMENT_SIZE / 2) return blank + 1;
    const std::size_t whole = text::complete_prefix_length(window);
    return whole > 0 ? whole : window.size();
}

// The text from its first line that is not blank to the end of its last one
// that is not: blank lines around plain text only part it from its neighbours.
std::string_view without_blank_lines_around(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(" \t\r\n");
    const std::size_t line_start = text.rfind('\n', first);
    const std::size_t begin = line_start == std::string_view::npos ? 0 : line_start + 1;
    return text.substr(begin, std::min(text.find('\n', last), text.size()) - begin);
}

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

enum class Escape { None, Text, Attribute };

class HtmlWriter {
public:
    explicit HtmlWriter(const PreparedSource& source) : source_(source) {
        std::size_t code_size = 0;
        for (const FencedBlock& block : source.fenced) code_size += block.html.size();
        out_.reserve(source.text.size() * 3 / 2 + code_size + 64);
    }

    RenderedMarkdown take() && { return {std::move(out_), std::move(block_ends_)}; }

    // Lines of the answer as they were given, each a paragraph of plain text
    // (a top-level block of its own): every character shown, blanks kept.
    void plain_lines(std::string_view text) {
        text = without_blank_lines_around(text);
        while (!text.empty()) {
            const std::size_t line_end = std::min(text.find('\n'), text.size());
            std::string_view line = without_carriage_return(text.substr(0, line_end));
            text.remove_prefix(std::min(text.size(), line_end + 1));
            do {
                const std::string_view segment = line.substr(0, plain_segment_size(line));
                out_ += PLAIN_LINE_START;
                if (segment.empty()) {
                    out_ += ' ';  // an empty paragraph would not be shown at all
                } else {
                    append_escaped(out_, segment, false);
                }
                out_ += "</p>\n";
                block_ends_.push_back(out_.size());
                line.remove_prefix(segment.size());
            } while (!line.empty());
        }
    }

    void enter_block(MD_BLOCKTYPE type, void* detail) {
        if (type != MD_BLOCK_DOC) ++block_depth_;
        switch (type) {
            case MD_BLOCK_DOC:
                break;
            case MD_BLOCK_QUOTE:
                out_ += "<blockquote>\n";
                break;
            case MD_BLOCK_UL:
                out_ += "<ul>\n";
                break;
            case MD_BLOCK_OL: {
                const unsigned start = static_cast<MD_BLOCK_OL_DETAIL*>(detail)->start;
                if (start == 1) {
                    out_ += "<ol>\n";
                } else {
                    out_ += "<ol start=\"" + std::to_string(start) + "\">\n";
                }
                break;
            }
            case MD_BLOCK_LI:
                out_ += "<li>";
                break;
            case MD_BLOCK_HR:
                out_ += "<hr />\n";
                break;
            case MD_BLOCK_H:
                heading_tag(static_cast<MD_BLOCK_H_DETAIL*>(detail)->level, false);
                break;
            case MD_BLOCK_CODE:
                enter_code_block(*static_cast<MD_BLOCK_CODE_DETAIL*>(detail));
                break;
            case MD_BLOCK_HTML:
                in_html_block_ = true;
                break;
            case MD_BLOCK_P:
                out_ += "<p>";
                break;
            case MD_BLOCK_TABLE:
                out_ += "<table>\n";
                break;
            case MD_BLOCK_THEAD:
                out_ += "<thead>\n";
                break;
            case MD_BLOCK_TBODY:
                out_ += "<tbody>\n";
                break;
            case MD_BLOCK_TR:
                out_ += "<tr>\n";
                break;
            case MD_BLOCK_TH:
                table_cell("<th", static_cast<MD_BLOCK_TD_DETAIL*>(detail)->align);
                break;
            case MD_BLOCK_TD:
                table_cell("<td", static_cast<MD_BLOCK_TD_DETAIL*>(detail)->align);
                break;
        }
    }

    void leave_block(MD_BLOCKTYPE type, void* detail) {
        switch (type) {
            case MD_BLOCK_DOC:
                break;
            case MD_BLOCK_QUOTE:
                out_ += "</blockquote>\n";
                break;
            case MD_BLOCK_UL:
                out_ += "</ul>\n";
                break;
            case MD_BLOCK_OL:
                out_ += "</ol>\n";
                break;
            case MD_BLOCK_LI:
                out_ += "</li>\n";
                break;
            case MD_BLOCK_HR:
                break;
            case MD_BLOCK_H:
                heading_tag(static_cast<MD_BLOCK_H_DETAIL*>(detail)->level, true);
                break;
            case MD_BLOCK_CODE:
                out_ += "</code></pre>\n";
                break;
            case MD_BLOCK_HTML:
                end_literal_paragraph();
                in_html_block_ = false;
                break;
            case MD_BLOCK_P:
                out_ += "</p>\n";
                break;
            case MD_BLOCK_TABLE:
                out_ += "</table>\n";
                break;
            case MD_BLOCK_THEAD:
                out_ += "</thead>\n";
                break;
            case MD_BLOCK_TBODY:
                out_ += "</tbody>\n";
                break;
            case MD_BLOCK_TR:
                out_ += "</tr>\n";
                break;
            case MD_BLOCK_TH:
                out_ += "</th>\n";
                break;
            case MD_BLOCK_TD:
                out_ += "</td>\n";
                break;
        }
        if (type != MD_BLOCK_DOC && --block_depth_ == 0) block_ends_.push_back(out_.size());
    }

    void enter_span(MD_SPANTYPE type, void* detail) {
        if (image_depth_ > 0) {
            // Inside an image only the alternative text is written.
            if (type == MD_SPAN_IMG) ++image_depth_;
            return;
        }
        switch (type) {
            case MD_SPAN_EM:
                out_ += "<em>";
                break;
            case MD_SPAN_STRONG:
                out_ += "<strong>";
                break;
            case MD_SPAN_CODE:
                out_ += "<code>";
                break;
            case MD_SPAN_A: {
                const auto* link = static_cast<MD_SPAN_A_DETAIL*>(detail);
                out_ += "<a href=\"";
                attribute(link->href);
                out_ += '"';
                if (link->title.size > 0) {
                    out_ += " title=\"";
                    attribute(link->title);
                    out_ += '"';
                }
                out_ += '>';
                break;
            }
            case MD_SPAN_IMG: {
                const auto* image = static_cast<MD_SPAN_IMG_DETAIL*>(detail);
                out_ += "<img src=\"";
                attribute(image->src);
                out_ += "\" alt=\"";
                ++image_depth_;
                break;
            }
            default:
                break;  // the syntax of the other spans is off
        }
    }

    void leave_span(MD_SPANTYPE type, void* detail) {
        if (image_depth_ > 0) {
            if (type != MD_SPAN_IMG || --image_depth_ > 0) return;
            const auto* image = static_cast<MD_SPAN_IMG_DETAIL*>(detail);
            out_ += '"';
            if (image->title.size > 0) {
                out_ += " title=\"";
                attribute(image->title);
                out_ += '"';
            }
            out_ += " />";
            return;
        }
        switch (type) {
            case MD_SPAN_EM:
                out_ += "</em>";
                break;
            case MD_SPAN_STRONG:
                out_ += "</strong>";
                break;
            case MD_SPAN_CODE:
                out_ += "</code>";
                break;
            case MD_SPAN_A:
                out_ += "</a>";
                break;
            default:
                break;
        }
    }

    void text(MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size) {
        const bool in_image = image_depth_ > 0;
        switch (type) {
            case MD_TEXT_NULLCHAR:
                out_ += REPLACEMENT_CHARACTER;
                break;
            case MD_TEXT_BR:
                out_ += in_image ? " " : "<br />\n";
                break;
            case MD_TEXT_SOFTBR:
                out_ += in_image ? ' ' : '\n';
                break;
            case MD_TEXT_ENTITY:
                out_.append(text, size);
                break;
            case MD_TEXT_HTML:
                if (in_html_block_) {
                    html_text(text, size);
                } else {
                    source_text(text, size, Escape::Text);
                }
                break;
            default:
                source_text(text, size, in_image ? Escape::Attribute : Escape::Text);
                break;
        }
    }

private:
    void heading_tag(unsigned level, bool closing) {
        out_ += closing ? "</h" : "<h";
        out_ += static_cast<char>('0' + level);
        out_ += closing ? ">\n" : ">";
    }

    void enter_code_block(const MD_BLOCK_CODE_DETAIL& code) {
        out_ += "<pre><code";
        if (code.lang.size > 0) {
            out_ += " class=\"language-";
            attribute(code.lang);
            out_ += '"';
        }
        out_ += '>';
    }

    void table_cell(const char* tag, MD_ALIGN align) {
        out_ += tag;
        switch (align) {
            case MD_ALIGN_LEFT:
                out_ += " align=\"left\"";
                break;
            case MD_ALIGN_CENTER:
                out_ += " align=\"center\"";
                break;
            case MD_ALIGN_RIGHT:
                out_ += " align=\"right\"";
                break;
            default:
                break;
        }
        out_ += '>';
    }

    void attribute(const MD_ATTRIBUTE& value) {
        for (int i = 0; value.substr_offsets[i] < value.size; ++i) {
            const MD_OFFSET begin = value.substr_offsets[i];
            const MD_OFFSET end = value.substr_offsets[i + 1];
            const MD_CHAR* piece = value.text + begin;
            switch (value.substr_types[i]) {
                case MD_TEXT_NULLCHAR:
                    out_ += REPLACEMENT_CHARACTER;
                    break;
                case MD_TEXT_ENTITY:
                    out_.append(piece, end - begin);
                    break;
                default:
                    source_text(piece, end - begin, Escape::Attribute);
                    break;
            }
        }
    }

    // The text of an HTML block, shown as it was written: a paragraph of its
    // lines, a line break for each line end between them. A fenced block's
    // placeholder is the only HTML that becomes markup.
    void html_text(const MD_CHAR* text, MD_SIZE size) {
        std::string_view rest(text, size);
        if (const FencedBlock* block = source_.fenced_at(source_.offset_of(text))) {
            end_literal_paragraph();
            out_ += block->html;
            out_ += '\n';
            rest.remove_prefix(std::min(rest.size(), FENCE_PLACEHOLDER.size()));
            if (!rest.empty() && rest.front() == '\n') rest.remove_prefix(1);
        }
        while (!rest.empty()) {
            const std::size_t line_end = std::min(rest.find('\n'), rest.size());
            if (line_end > 0) {
                if (!in_literal_paragraph_) out_ += "<p>";
                for (; literal_breaks_ > 0; --literal_breaks_) out_ += "<br />\n";
                in_literal_paragraph_ = true;
                source_text(rest.data(), line_end, Escape::Text);
            }
            if (line_end == rest.size()) break;
            if (in_literal_paragraph_) ++literal_breaks_;
            rest.remove_prefix(line_end + 1);
        }
    }

    void end_literal_paragraph() {
        if (in_literal_paragraph_) out_ += "</p>\n";
        in_literal_paragraph_ = false;
        literal_breaks_ = 0;
    }

    void write(std::string_view piece, Escape escape) {
        if (escape == Escape::None) {
            out_.append(piece);
        } else {
            append_escaped(out_, piece, escape == Escape::Attribute);
        }
    }

    // Text taken from the source, without the characters that preparation added.
    void source_text(const MD_CHAR* text, std::size_t size, Escape escape) {
        const std::size_t begin = source_.offset_of(text);
        if (source_.added.empty() || begin == std::string_view::npos) {
            write({text, size}, escape);
            return;
        }
        const std::size_t end = begin + size;
        std::size_t copied = begin;
        for (auto added = std::lower_bound(source_.added.begin(), source_.added.end(), begin);
             added != source_.added.end() && *added < end; ++added) {
            write(std::string_view(source_.text).substr(copied, *added - copied), escape);
            copied = *added + 1;
        }
        write(std::string_view(source_.text).substr(copied, end - copied), escape);
    }

    const PreparedSource& source_;
    std::string out_;
    std::vector<std::size_t> block_ends_;
    int block_depth_ = 0;  // blocks open inside the document
    bool in_html_block_ = false;
    bool in_literal_paragraph_ = false;  // the paragraph of an HTML block's text is open
    int literal_breaks_ = 0;             // line ends of an HTML block not written yet
    int image_depth_ = 0;                // images open around the current text; their alt text is being written
};

// Lines [begin, end) of the prepared text: each a line start or its end.
struct LineRange {
    std::size_t begin = 0;
    std::size_t end = 0;
};

// Follows md4c's reading to find the lines that go beyond a bound: from the
// first line of a block that passes one to the end of its top-level block,
// where the next top-level block's text begins.
class BoundsCheck {
public:
    explicit BoundsCheck(const PreparedSource& source) : source_(source) {}

    bool passed_a_bound() const { return plain_from_ || !ranges_.empty(); }

    // The ranges of lines to show as plain text, in order, none touching the next.
    std::vector<LineRange> plain_ranges() && {
        if (plain_from_) add_range(*plain_from_, source_.text.size());
        return std::move(ranges_);
    }

    void enter_block(MD_BLOCKTYPE type) {
        if (type == MD_BLOCK_DOC) return;
        if (depth_++ == 0) {
            blocks_ = 0;
            text_ = 0;
        }
        nesting_ += nesting_of(type);
        block_text_offset_.reset();
        if (in_plain_block_) return;
        // The block starts on a line after the last text read.
        if (++blocks_ > MAX_TOP_LEVEL_BLOCKS || nesting_ > MAX_NESTING) start_plain(line_after_last_text());
    }

    void leave_block(MD_BLOCKTYPE type) {
        if (type == MD_BLOCK_DOC) return;
        nesting_ -= nesting_of(type);
        // Plain text goes on to where the next block's text begins.
        if (--depth_ == 0) in_plain_block_ = false;
    }

    void text(MD_TEXTTYPE type, const MD_CHAR* chars, MD_SIZE size) {
        std::size_t weight = size;
        const std::size_t offset =
            type == MD_TEXT_BR || type == MD_TEXT_SOFTBR ? std::string_view::npos : source_.offset_of(chars);
        if (offset != std::string_view::npos) {
            if (plain_from_ && !in_plain_block_) {
                add_range(*plain_from_, source_.line_start(offset));
                plain_from_.reset();
            }
            if (!block_text_offset_) block_text_offset_ = offset;
            last_text_end_ = offset + size;
            if (type == MD_TEXT_HTML) {
                if (const FencedBlock* block = source_.fenced_at(offset)) weight = block->code_size;
            }
        }
        if (in_plain_block_) return;
        text_ += weight;
        // The whole block whose text goes beyond the bound is plain text.
        if (text_ > MAX_TOP_LEVEL_TEXT)
            start_plain(block_text_offset_ ? source_.line_start(*block_text_offset_) : line_after_last_text());
    }

private:
    // A quote indents on both sides, a list on one.
    static int nesting_of(MD_BLOCKTYPE type) {
        if (type == MD_BLOCK_QUOTE) return 2;
        return type == MD_BLOCK_UL || type == MD_BLOCK_OL ? 1 : 0;
    }

    std::size_t line_after_last_text() const {
        return last_text_end_ == 0 ? 0 : source_.next_line_start(last_text_end_ - 1);
    }

    void start_plain(std::size_t line) {
        in_plain_block_ = true;
        if (plain_from_) return;  // a block right after plain text joins it
        if (!ranges_.empty() && ranges_.back().end >= line) {
            plain_from_ = ranges_.back().begin;
            ranges_.pop_back();
        } else {
            plain_from_ = line;
        }
    }

    void add_range(std::size_t begin, std::size_t end) {
        if (end > begin) ranges_.push_back({begin, end});
    }

    const PreparedSource& source_;
    int depth_ = 0;                                 // blocks open inside the document
    int nesting_ = 0;                               // lists open, and quotes open twice
    std::size_t blocks_ = 0;                        // in the current top-level block
    std::size_t text_ = 0;                          // bytes, in the current top-level block
    std::size_t last_text_end_ = 0;                 // offset just after the last text read from the source; 0 for none
    std::optional<std::size_t> block_text_offset_;  // where the first text since the last block began stands
    bool in_plain_block_ = false;                   // a bound was passed in the current top-level block
    std::optional<std::size_t> plain_from_;         // where the plain text now being read began
    std::vector<LineRange> ranges_;
};

std::vector<LineRange> plain_ranges(const PreparedSource& source) {
    BoundsCheck check(source);
    MD_PARSER parser{};
    parser.abi_version = 0;
    parser.flags = PARSER_FLAGS;
    parser.enter_block = [](MD_BLOCKTYPE type, void*, void* user) {
        static_cast<BoundsCheck*>(user)->enter_block(type);
        return 0;
    };
    parser.leave_block = [](MD_BLOCKTYPE type, void*, void* user) {
        static_cast<BoundsCheck*>(user)->leave_block(type);
        return 0;
    };
    parser.enter_span = [](MD_SPANTYPE, void*, void*) { return 0; };
    parser.leave_span = [](MD_SPANTYPE, void*, void*) { return 0; };
    parser.text = [](MD_TEXTTYPE type, const MD_CHAR* chars, MD_SIZE size, void* user) {
        static_cast<BoundsCheck*>(user)->text(type, chars, size);
        return 0;
    };
    if (md_parse(source.text.data(), static_cast<MD_SIZE>(source.text.size()), &parser, &check) != 0)
        throw Error("the answer's Markdown could not be converted: out of memory");
    return std::move(check).plain_ranges();
}

// What a callback returns to end md4c's reading early.
constexpr int STOP_READING = 2;

// md4c calls back into C++ through these; nothing may be thrown across it.
// With a bounds check, the writer stops at the first bound passed.
struct ParseState {
    HtmlWriter& writer;
    BoundsCheck* check = nullptr;
    std::exception_ptr failure;
};

template <class Check, class Call>
int guarded(void* user_data, Check check, Call call) {
    auto* state = static_cast<ParseState*>(user_data);
    if (state->check) {
        check(*state->check);
        if (state->check->passed_a_bound()) return STOP_READING;
    }
    try {
        call(state->writer);
        return 0;
    } catch (...) {
        state->failure = std::current_exception();
        return 1;
    }
}

// Writes the HTML of the prepared text's lines [begin, end). False when
// `check` was given and a bound was passed; the HTML is then unfinished.
bool write_markdown(const PreparedSource& source, std::size_t begin, std::size_t end, HtmlWriter& writer,
                    BoundsCheck* check = nullptr) {
    if (end <= begin) return true;
    ParseState state{writer, check, nullptr};

    MD_PARSER parser{};
    parser.abi_version = 0;
    parser.flags = PARSER_FLAGS;
    parser.enter_block = [](MD_BLOCKTYPE type, void* detail, void* user) {
        return guarded(
            user, [&](BoundsCheck& bounds) { bounds.enter_block(type); },
            [&](HtmlWriter& writer) { writer.enter_block(type, detail); });
    };
    parser.leave_block = [](MD_BLOCKTYPE type, void* detail, void* user) {
        return guarded(
            user, [&](BoundsCheck& bounds) { bounds.leave_block(type); },
            [&](HtmlWriter& writer) { writer.leave_block(type, detail); });
    };
    parser.enter_span = [](MD_SPANTYPE type, void* detail, void* user) {
        return guarded(
            user, [](BoundsCheck&) {}, [&](HtmlWriter& writer) { writer.enter_span(type, detail); });
    };
    parser.leave_span = [](MD_SPANTYPE type, void* detail, void* user) {
        return guarded(
            user, [](BoundsCheck&) {}, [&](HtmlWriter& writer) { writer.leave_span(type, detail); });
    };
    parser.text = [](MD_TEXTTYPE type, const MD_CHAR* chars, MD_SIZE size, void* user) {
        return guarded(
            user, [&](BoundsCheck& bounds) { bounds.text(type, chars, size); },
            [&](HtmlWriter& writer) { writer.text(type, chars, size); });
    };

    const int result = md_parse(source.text.data() + begin, static_cast<MD_SIZE>(end - begin), &parser, &state);
    if (state.failure) std::rethrow_exception(state.failure);
    if (check && check->passed_a_bound()) return false;
    if (result != 0) throw Error("the answer's Markdown could not be converted: out of memory");
    return true;
}

RenderedMarkdown finished(HtmlWriter&& writer) {
    RenderedMarkdown rendered = std::move(writer).take();
    if (!rendered.html.empty() && (rendered.block_ends.empty() || rendered.block_ends.back() != rendered.html.size()))
        rendered.block_ends.push_back(rendered.html.size());
    return rendered;
}

}  // namespace

RenderedMarkdown render_markdown_blocks(std::string_view text) {
    const PreparedSource source = SourcePreparer(text).prepare();
    {
        // Most answers pass no bound: one reading writes them.
        HtmlWriter writer(source);
        BoundsCheck check(source);
        if (write_markdown(source, 0, source.text.size(), writer, &check)) return finished(std::move(writer));
    }
    // Where a line of the prepared text starts in the answer.
    const auto original = [&](std::size_t prepared) {
        return prepared >= source.text.size() ? text.size() : std::min(source.original_offset(prepared), text.size());
    };
    HtmlWriter writer(source);
    std::size_t markdown_from = 0;
    for (const LineRange& plain : plain_ranges(source)) {
        write_markdown(source, markdown_from, plain.begin, writer);
        const std::size_t from = original(plain.begin);
        writer.plain_lines(text.substr(from, original(plain.end) - from));
        markdown_from = plain.end;
    }
    write_markdown(source, markdown_from, source.text.size(), writer);
    return finished(std::move(writer));
}

std::string render_markdown(std::string_view text) { return render_markdown_blocks(text).html; }

}  // namespace quillora::ui
