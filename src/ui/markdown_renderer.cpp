#include "ui/markdown_renderer.h"

#include "core/error.h"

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
// preparation that lands in code or raw HTML leaves no trace.
namespace quillora::ui {

namespace {

constexpr unsigned PARSER_FLAGS = MD_FLAG_TABLES;

// The longest link target (and title) that is put in angle brackets.
constexpr std::size_t MAX_LINK_TARGET_SIZE = 1024;

// md4c reads this line as an HTML block that ends on the same line.
constexpr std::string_view FENCE_PLACEHOLDER = "<pre></pre>";

struct FencedBlock {
    std::size_t placeholder_offset = 0;  // where its placeholder stands in the prepared text
    std::string html;
};

struct PreparedSource {
    std::string text;
    std::vector<std::size_t> added;   // offsets in `text` of characters added here, ascending
    std::vector<FencedBlock> fenced;  // in text order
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
        prepared_.fenced.push_back({prepared_.text.size(), fenced_block_html(fence.language, code_lines)});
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
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += "&quot;"; break;
        }
        run = i + 1;
    }
    out.append(text.substr(run));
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

    std::string take() && { return std::move(out_); }

    void enter_block(MD_BLOCKTYPE type, void* detail) {
        switch (type) {
            case MD_BLOCK_DOC: break;
            case MD_BLOCK_QUOTE: out_ += "<blockquote>\n"; break;
            case MD_BLOCK_UL: out_ += "<ul>\n"; break;
            case MD_BLOCK_OL: {
                const unsigned start = static_cast<MD_BLOCK_OL_DETAIL*>(detail)->start;
                if (start == 1) {
                    out_ += "<ol>\n";
                } else {
                    out_ += "<ol start=\"" + std::to_string(start) + "\">\n";
                }
                break;
            }
            case MD_BLOCK_LI: out_ += "<li>"; break;
            case MD_BLOCK_HR: out_ += "<hr />\n"; break;
            case MD_BLOCK_H: heading_tag(static_cast<MD_BLOCK_H_DETAIL*>(detail)->level, false); break;
            case MD_BLOCK_CODE: enter_code_block(*static_cast<MD_BLOCK_CODE_DETAIL*>(detail)); break;
            case MD_BLOCK_HTML: in_html_block_ = true; break;
            case MD_BLOCK_P: out_ += "<p>"; break;
            case MD_BLOCK_TABLE: out_ += "<table>\n"; break;
            case MD_BLOCK_THEAD: out_ += "<thead>\n"; break;
            case MD_BLOCK_TBODY: out_ += "<tbody>\n"; break;
            case MD_BLOCK_TR: out_ += "<tr>\n"; break;
            case MD_BLOCK_TH: table_cell("<th", static_cast<MD_BLOCK_TD_DETAIL*>(detail)->align); break;
            case MD_BLOCK_TD: table_cell("<td", static_cast<MD_BLOCK_TD_DETAIL*>(detail)->align); break;
        }
    }

    void leave_block(MD_BLOCKTYPE type, void* detail) {
        switch (type) {
            case MD_BLOCK_DOC: break;
            case MD_BLOCK_QUOTE: out_ += "</blockquote>\n"; break;
            case MD_BLOCK_UL: out_ += "</ul>\n"; break;
            case MD_BLOCK_OL: out_ += "</ol>\n"; break;
            case MD_BLOCK_LI: out_ += "</li>\n"; break;
            case MD_BLOCK_HR: break;
            case MD_BLOCK_H: heading_tag(static_cast<MD_BLOCK_H_DETAIL*>(detail)->level, true); break;
            case MD_BLOCK_CODE: out_ += "</code></pre>\n"; break;
            case MD_BLOCK_HTML: in_html_block_ = false; break;
            case MD_BLOCK_P: out_ += "</p>\n"; break;
            case MD_BLOCK_TABLE: out_ += "</table>\n"; break;
            case MD_BLOCK_THEAD: out_ += "</thead>\n"; break;
            case MD_BLOCK_TBODY: out_ += "</tbody>\n"; break;
            case MD_BLOCK_TR: out_ += "</tr>\n"; break;
            case MD_BLOCK_TH: out_ += "</th>\n"; break;
            case MD_BLOCK_TD: out_ += "</td>\n"; break;
        }
    }

    void enter_span(MD_SPANTYPE type, void* detail) {
        if (image_depth_ > 0) {
            // Inside an image only the alternative text is written.
            if (type == MD_SPAN_IMG) ++image_depth_;
            return;
        }
        switch (type) {
            case MD_SPAN_EM: out_ += "<em>"; break;
            case MD_SPAN_STRONG: out_ += "<strong>"; break;
            case MD_SPAN_CODE: out_ += "<code>"; break;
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
            default: break;  // the syntax of the other spans is off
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
            case MD_SPAN_EM: out_ += "</em>"; break;
            case MD_SPAN_STRONG: out_ += "</strong>"; break;
            case MD_SPAN_CODE: out_ += "</code>"; break;
            case MD_SPAN_A: out_ += "</a>"; break;
            default: break;
        }
    }

    void text(MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size) {
        const bool in_image = image_depth_ > 0;
        switch (type) {
            case MD_TEXT_NULLCHAR: out_ += REPLACEMENT_CHARACTER; break;
            case MD_TEXT_BR: out_ += in_image ? " " : "<br />\n"; break;
            case MD_TEXT_SOFTBR: out_ += in_image ? ' ' : '\n'; break;
            case MD_TEXT_ENTITY: out_.append(text, size); break;
            case MD_TEXT_HTML: html_text(text, size); break;
            default: source_text(text, size, in_image ? Escape::Attribute : Escape::Text); break;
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
            case MD_ALIGN_LEFT: out_ += " align=\"left\""; break;
            case MD_ALIGN_CENTER: out_ += " align=\"center\""; break;
            case MD_ALIGN_RIGHT: out_ += " align=\"right\""; break;
            default: break;
        }
        out_ += '>';
    }

    void attribute(const MD_ATTRIBUTE& value) {
        for (int i = 0; value.substr_offsets[i] < value.size; ++i) {
            const MD_OFFSET begin = value.substr_offsets[i];
            const MD_OFFSET end = value.substr_offsets[i + 1];
            const MD_CHAR* piece = value.text + begin;
            switch (value.substr_types[i]) {
                case MD_TEXT_NULLCHAR: out_ += REPLACEMENT_CHARACTER; break;
                case MD_TEXT_ENTITY: out_.append(piece, end - begin); break;
                default: source_text(piece, end - begin, Escape::Attribute); break;
            }
        }
    }

    void html_text(const MD_CHAR* text, MD_SIZE size) {
        if (in_html_block_) {
            if (const FencedBlock* block = fenced_block_at(text)) {
                out_ += block->html;
                const std::size_t rest = std::min<std::size_t>(size, FENCE_PLACEHOLDER.size());
                source_text(text + rest, size - rest, Escape::None);
                return;
            }
        } else if (starts_with_added(text)) {
            // A tag that only the brackets added around a link target made:
            // it was ordinary text.
            source_text(text, size, Escape::Text);
            return;
        }
        source_text(text, size, Escape::None);
    }

    bool in_source(const MD_CHAR* text) const {
        return text >= source_.text.data() && text < source_.text.data() + source_.text.size();
    }

    const FencedBlock* fenced_block_at(const MD_CHAR* text) const {
        if (source_.fenced.empty() || !in_source(text)) return nullptr;
        const auto offset = static_cast<std::size_t>(text - source_.text.data());
        const auto found = std::lower_bound(
            source_.fenced.begin(), source_.fenced.end(), offset,
            [](const FencedBlock& block, std::size_t wanted) { return block.placeholder_offset < wanted; });
        return found != source_.fenced.end() && found->placeholder_offset == offset ? &*found : nullptr;
    }

    bool starts_with_added(const MD_CHAR* text) const {
        if (source_.added.empty() || !in_source(text)) return false;
        const auto offset = static_cast<std::size_t>(text - source_.text.data());
        return std::binary_search(source_.added.begin(), source_.added.end(), offset);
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
        if (source_.added.empty() || !in_source(text)) {
            write({text, size}, escape);
            return;
        }
        const auto begin = static_cast<std::size_t>(text - source_.text.data());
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
    bool in_html_block_ = false;
    int image_depth_ = 0;  // images open around the current text; their alt text is being written
};

// md4c calls back into C++ through these; nothing may be thrown across it.
struct ParseState {
    HtmlWriter writer;
    std::exception_ptr failure;
};

template <class Call>
int guarded(void* user_data, Call call) {
    auto* state = static_cast<ParseState*>(user_data);
    try {
        call(state->writer);
        return 0;
    } catch (...) {
        state->failure = std::current_exception();
        return 1;
    }
}

}  // namespace

std::string render_markdown(std::string_view text) {
    const PreparedSource source = SourcePreparer(text).prepare();
    ParseState state{HtmlWriter(source), nullptr};

    MD_PARSER parser{};
    parser.abi_version = 0;
    parser.flags = PARSER_FLAGS;
    parser.enter_block = [](MD_BLOCKTYPE type, void* detail, void* user) {
        return guarded(user, [&](HtmlWriter& writer) { writer.enter_block(type, detail); });
    };
    parser.leave_block = [](MD_BLOCKTYPE type, void* detail, void* user) {
        return guarded(user, [&](HtmlWriter& writer) { writer.leave_block(type, detail); });
    };
    parser.enter_span = [](MD_SPANTYPE type, void* detail, void* user) {
        return guarded(user, [&](HtmlWriter& writer) { writer.enter_span(type, detail); });
    };
    parser.leave_span = [](MD_SPANTYPE type, void* detail, void* user) {
        return guarded(user, [&](HtmlWriter& writer) { writer.leave_span(type, detail); });
    };
    parser.text = [](MD_TEXTTYPE type, const MD_CHAR* chars, MD_SIZE size, void* user) {
        return guarded(user, [&](HtmlWriter& writer) { writer.text(type, chars, size); });
    };

    const int result = md_parse(source.text.data(), static_cast<MD_SIZE>(source.text.size()), &parser, &state);
    if (state.failure) std::rethrow_exception(state.failure);
    if (result != 0) throw Error("the answer's Markdown could not be converted: out of memory");
    return std::move(state.writer).take();
}

}  // namespace quillora::ui
