#include "services/brains/html.h"

#include "core/text.h"

#include <unicode/ucnv.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <memory>

namespace quillora::html {

namespace {

// ---- character references ----

struct NamedReference {
    std::string_view name;
    std::string_view value;
};

constexpr NamedReference NAMED_REFERENCES[] = {
#include "services/brains/html_entities.inc"
};

// The longest name in the table, its ";" included.
constexpr std::size_t MAX_REFERENCE_NAME = 32;

constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;
constexpr char32_t MAX_CODE_POINT = 0x10FFFF;

// What the numeric references 0x80 to 0x9F stand for: the Windows-1252
// letters that pages meant by them (five of them have no such letter).
constexpr char32_t WINDOWS_1252_C1[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                          0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                          0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                          0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), to_lower);
    return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return to_lower(x) == to_lower(y); });
}

const NamedReference* find_named_reference(std::string_view name) {
    const auto* end = std::end(NAMED_REFERENCES);
    const auto* found =
        std::lower_bound(std::begin(NAMED_REFERENCES), end, name,
                         [](const NamedReference& entry, std::string_view key) { return entry.name < key; });
    return (found != end && found->name == name) ? found : nullptr;
}

// Control characters and non-characters that a numeric reference cannot stand for.
bool is_dropped_code_point(char32_t value) {
    return (value >= 0x01 && value <= 0x08) || value == 0x0B || (value >= 0x0E && value <= 0x1F) ||
           (value >= 0x7F && value <= 0x9F) || (value >= 0xFDD0 && value <= 0xFDEF) || (value & 0xFFFE) == 0xFFFE;
}

void append_numeric_reference(std::string& out, char32_t value) {
    if (value == 0 || (value >= 0xD800 && value <= 0xDFFF) || value > MAX_CODE_POINT) {
        text::append_utf8(out, REPLACEMENT_CHARACTER);
    } else if (value >= 0x80 && value <= 0x9F) {
        text::append_utf8(out, WINDOWS_1252_C1[value - 0x80]);
    } else if (value == 0x0D || !is_dropped_code_point(value)) {
        text::append_utf8(out, value);
    }
}

// Decodes the reference after an "&" at the start of `rest` into `out`;
// returns how many characters of `rest` it took, 0 when `rest` starts none.
std::size_t decode_reference(std::string_view rest, std::string& out) {
    if (!rest.empty() && rest[0] == '#') {
        const bool hex = rest.size() > 1 && (rest[1] == 'x' || rest[1] == 'X');
        std::size_t i = hex ? 2 : 1;
        const std::size_t digits_start = i;
        char32_t value = 0;
        for (; i < rest.size(); ++i) {
            const int digit = hex ? hex_value(rest[i]) : (is_digit(rest[i]) ? rest[i] - '0' : -1);
            if (digit < 0) break;
            // Saturates: any value beyond the last code point decodes alike.
            value = std::min<char32_t>(value * (hex ? 16 : 10) + static_cast<char32_t>(digit), MAX_CODE_POINT + 1);
        }
        if (i == digits_start) return 0;
        if (i < rest.size() && rest[i] == ';') ++i;
        append_numeric_reference(out, value);
        return i;
    }
    std::size_t length = 0;
    while (length < rest.size() && length < MAX_REFERENCE_NAME &&
           std::string_view("\t\n\f <&#;").find(rest[length]) == std::string_view::npos) {
        ++length;
    }
    if (length == 0) return 0;
    if (length < rest.size() && rest[length] == ';') ++length;
    // The whole name first, then ever shorter prefixes, which can only match
    // the historic names that need no ";" ("&copy2024" is "©2024").
    if (const NamedReference* found = find_named_reference(rest.substr(0, length))) {
        out.append(found->value);
        return length;
    }
    for (std::size_t prefix = length - 1; prefix >= 2; --prefix) {
        if (const NamedReference* found = find_named_reference(rest.substr(0, prefix))) {
            out.append(found->value);
            return prefix;
        }
    }
    return 0;
}

// ---- tokenizer ----

class Tokenizer {
public:
    Tokenizer(std::string_view document, TokenHandler& handler) : doc_(document), handler_(handler) {}

    void run() {
        while (pos_ < doc_.size() && handler_.wants_more()) {
            if (!raw_tag_.empty()) {
                if (!raw_text()) return;
                continue;
            }
            const std::size_t open = doc_.find('<', pos_);
            if (open == std::string_view::npos) {
                run_ += unescape(doc_.substr(pos_));
                pos_ = doc_.size();
                break;
            }
            run_ += unescape(doc_.substr(pos_, open - pos_));
            pos_ = open;
            if (!markup()) return;
        }
        flush_text();
    }

private:
    // At a "<": reads the markup it opens, or takes it as text. False when
    // the markup is still open at the end of the input.
    bool markup() {
        const char next = pos_ + 1 < doc_.size() ? doc_[pos_ + 1] : '\0';
        if (!is_alpha(next) && next != '/' && next != '!' && next != '?') {
            run_ += '<';
            ++pos_;
            return true;
        }
        flush_text();
        if (is_alpha(next)) return start_tag();
        if (next == '/') return end_tag();
        if (next == '!') return declaration();
        return skip_past('>', pos_ + 2);  // processing instruction
    }

    bool start_tag() {
        std::size_t i = pos_ + 1;
        const std::size_t name_start = i;
        while (i < doc_.size() && !is_space(doc_[i]) && doc_[i] != '/' && doc_[i] != '>') ++i;
        const std::string tag = lower(doc_.substr(name_start, i - name_start));
        Attributes attributes;
        bool self_closing = false;
        for (;;) {
            // A "/" not followed by ">" is a stray, as between attributes.
            while (i < doc_.size() && (is_space(doc_[i]) || (doc_[i] == '/' && !at(i + 1, '>')))) ++i;
            if (i >= doc_.size()) return false;
            if (doc_[i] == '>') {
                ++i;
                break;
            }
            if (doc_[i] == '/') {
                self_closing = true;
                i += 2;
                break;
            }
            if (!attribute(i, attributes)) return false;
        }
        pos_ = i;
        handler_.handle_starttag(tag, attributes);
        if (self_closing) {
            handler_.handle_endtag(tag);
        } else if (tag == "script" || tag == "style") {
            raw_tag_ = tag;
        }
        return true;
    }

    // Reads one attribute at `i` and moves `i` past it.
    bool attribute(std::size_t& i, Attributes& attributes) {
        const std::size_t name_start = i;
        if (doc_[i] == '=') ++i;
        while (i < doc_.size() && !is_space(doc_[i]) && doc_[i] != '/' && doc_[i] != '>' && doc_[i] != '=') ++i;
        Attribute attribute{lower(doc_.substr(name_start, i - name_start)), std::nullopt};
        std::size_t j = skip_spaces(i);
        if (at(j, '=')) {
            j = skip_spaces(j + 1);
            if (j >= doc_.size()) return false;
            if (doc_[j] == '"' || doc_[j] == '\'') {
                const std::size_t close = doc_.find(doc_[j], j + 1);
                if (close == std::string_view::npos) return false;
                attribute.value = unescape(doc_.substr(j + 1, close - j - 1));
                i = close + 1;
            } else {
                std::size_t end = j;
                while (end < doc_.size() && !is_space(doc_[end]) && doc_[end] != '>') ++end;
                attribute.value = unescape(doc_.substr(j, end - j));
                i = end;
            }
        }
        attributes.push_back(std::move(attribute));
        return true;
    }

    bool end_tag() {
        std::size_t i = pos_ + 2;
        if (at(i, '>')) {  // "</>" is dropped
            pos_ = i + 1;
            return true;
        }
        if (i >= doc_.size()) return false;
        if (!is_alpha(doc_[i])) return skip_past('>', i);
        const std::size_t name_start = i;
        while (i < doc_.size() && !is_space(doc_[i]) && doc_[i] != '/' && doc_[i] != '>') ++i;
        const std::string tag = lower(doc_.substr(name_start, i - name_start));
        if (!skip_past('>', i)) return false;
        handler_.handle_endtag(tag);
        return true;
    }

    bool declaration() {
        if (doc_.substr(pos_, 4) != "<!--") return skip_past('>', pos_ + 2);
        const std::size_t body = pos_ + 4;
        // "<!-->" and "<!--->" are empty comments.
        if (at(body, '>')) return move_to(body + 1);
        if (doc_.substr(body, 2) == "->") return move_to(body + 2);
        for (std::size_t dashes = doc_.find("--", body); dashes != std::string_view::npos;
             dashes = doc_.find("--", dashes + 1)) {
            if (at(dashes + 2, '>')) return move_to(dashes + 3);
            if (doc_.substr(dashes + 2, 2) == "!>") return move_to(dashes + 4);
        }
        return false;
    }

    // Inside script or style: everything up to the matching end tag is one
    // raw run.
    bool raw_text() {
        for (std::size_t close = doc_.find("</", pos_); close != std::string_view::npos;
             close = doc_.find("</", close + 2)) {
            const std::size_t name_end = close + 2 + raw_tag_.size();
            if (name_end > doc_.size() || !equals_ignoring_case(doc_.substr(close + 2, raw_tag_.size()), raw_tag_)) {
                continue;
            }
            if (name_end < doc_.size() && !is_space(doc_[name_end]) && doc_[name_end] != '/' && doc_[name_end] != '>') {
                continue;
            }
            if (close > pos_) handler_.handle_data(std::string(doc_.substr(pos_, close - pos_)));
            pos_ = close;
            raw_tag_.clear();
            return end_tag();
        }
        handler_.handle_data(std::string(doc_.substr(pos_)));
        pos_ = doc_.size();
        return true;
    }

    bool at(std::size_t i, char c) const { return i < doc_.size() && doc_[i] == c; }

    std::size_t skip_spaces(std::size_t i) const {
        while (i < doc_.size() && is_space(doc_[i])) ++i;
        return i;
    }

    bool skip_past(char c, std::size_t from) {
        const std::size_t found = doc_.find(c, from);
        if (found == std::string_view::npos) return false;
        return move_to(found + 1);
    }

    bool move_to(std::size_t i) {
        pos_ = i;
        return true;
    }

    void flush_text() {
        if (run_.empty()) return;
        handler_.handle_data(run_);
        run_.clear();
    }

    std::string_view doc_;
    TokenHandler& handler_;
    std::size_t pos_ = 0;
    std::string run_;      // text since the last markup, references decoded
    std::string raw_tag_;  // "script" or "style" while inside one
};

// ---- character sets ----

struct ConverterCloser {
    void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

constexpr const char* UTF_8 = "UTF-8";
constexpr const char* WINDOWS_1252 = "windows-1252";
// Character-set labels are short names of letters, digits and a few marks.
constexpr std::size_t MAX_LABEL_LENGTH = 40;

enum class Declared { byte_order_mark, header, meta };

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

Converter open_converter(const std::string& name) {
    UErrorCode status = U_ZERO_ERROR;
    Converter converter(ucnv_open(name.c_str(), &status));
    if (U_FAILURE(status)) return nullptr;
    return converter;
}

// The character set to decode with for a declared label, or none when the
// label names no character set this program knows.
std::optional<std::string> resolve_charset(std::string_view label, Declared where) {
    label = trim(label);
    // ICU reads option suffixes and an empty name as "the default", so only
    // plain names reach it.
    if (label.empty() || label.size() > MAX_LABEL_LENGTH || !std::all_of(label.begin(), label.end(), [](char c) {
            return is_alpha(c) || is_digit(c) || c == '-' || c == '_' || c == '.' || c == ':';
        })) {
        return std::nullopt;
    }
    Converter converter = open_converter(std::string(label));
    if (!converter) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    const std::string canonical = ucnv_getName(converter.get(), &status);
    if (U_FAILURE(status)) return std::nullopt;
    if (canonical == UTF_8) return UTF_8;
    // Pages labelled Latin-1 or ASCII use Windows-1252's letters in 0x80-0x9F.
    if (canonical == "ISO-8859-1" || canonical == "US-ASCII") return WINDOWS_1252;
    // A meta tag readable as ASCII cannot truly be in UTF-16 or UTF-32.
    if (where == Declared::meta && (canonical.starts_with("UTF-16") || canonical.starts_with("UTF-32"))) return UTF_8;
    return canonical;
}

// The label after "charset=" in a Content-Type value (of the header or of a
// meta tag's content), unquoted.
std::optional<std::string> charset_from_content_type(std::string_view value) {
    static constexpr std::string_view CHARSET = "charset";
    for (std::size_t from = 0; from + CHARSET.size() <= value.size(); ++from) {
        if (!equals_ignoring_case(value.substr(from, CHARSET.size()), CHARSET)) continue;
        std::size_t i = from + CHARSET.size();
        while (i < value.size() && is_space(value[i])) ++i;
        if (i >= value.size() || value[i] != '=') continue;
        ++i;
        while (i < value.size() && is_space(value[i])) ++i;
        if (i < value.size() && (value[i] == '"' || value[i] == '\'')) {
            const std::size_t close = value.find(value[i], i + 1);
            if (close == std::string_view::npos) return std::nullopt;
            return std::string(value.substr(i + 1, close - i - 1));
        }
        std::size_t end = i;
        while (end < value.size() && !is_space(value[end]) && value[end] != ';') ++end;
        if (end == i) return std::nullopt;
        return std::string(value.substr(i, end - i));
    }
    return std::nullopt;
}

// Finds the first meta tag before the body that names a known character set.
class MetaCharsetScanner : public TokenHandler {
public:
    void handle_starttag(const std::string& tag, const Attributes& attributes) override {
        if (tag == "body") {
            ended_ = true;
            return;
        }
        if (tag != "meta") return;
        std::optional<std::string> label;
        if (const Attribute* charset = find(attributes, "charset"); charset && charset->value) {
            label = charset->value;
        } else if (const Attribute* equiv = find(attributes, "http-equiv");
                   equiv && equiv->value && equals_ignoring_case(trim(*equiv->value), "content-type")) {
            if (const Attribute* content = find(attributes, "content"); content && content->value) {
                label = charset_from_content_type(*content->value);
            }
        }
        if (label) charset = resolve_charset(*label, Declared::meta);
    }
    void handle_endtag(const std::string&) override {}
    void handle_data(const std::string&) override {}
    bool wants_more() const override { return !ended_ && !charset; }

    std::optional<std::string> charset;

private:
    static const Attribute* find(const Attributes& attributes, std::string_view name) {
        const auto found = std::find_if(attributes.begin(), attributes.end(),
                                        [name](const Attribute& attribute) { return attribute.name == name; });
        return found == attributes.end() ? nullptr : &*found;
    }

    bool ended_ = false;
};

void append_utf16_as_utf8(std::string& out, const std::u16string& units) {
    std::size_t i = 0;
    while (i < units.size()) {
        UChar32 code_point;
        U16_NEXT(units.data(), i, units.size(), code_point);
        // A lone surrogate, which no decoder should give, becomes U+FFFD.
        text::append_utf8(out, static_cast<char32_t>(code_point));
    }
}

std::string decode_as(std::string_view bytes, const std::string& charset) {
    if (charset == UTF_8) return text::drop_invalid_utf8(bytes);
    Converter converter = open_converter(charset);
    if (!converter) return text::drop_invalid_utf8(bytes);
    UErrorCode status = U_ZERO_ERROR;
    ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_SKIP, nullptr, nullptr, nullptr, &status);

    std::u16string units;
    std::u16string block(16384, u'\0');
    const char* source = bytes.data();
    const char* const source_end = bytes.data() + bytes.size();
    do {
        status = U_ZERO_ERROR;
        UChar* target = reinterpret_cast<UChar*>(block.data());
        UChar* const target_start = target;
        ucnv_toUnicode(converter.get(), &target, target_start + block.size(), &source, source_end, nullptr,
                       /*flush=*/true, &status);
        units.append(block.data(), static_cast<std::size_t>(target - target_start));
    } while (status == U_BUFFER_OVERFLOW_ERROR);

    std::string out;
    out.reserve(bytes.size());
    append_utf16_as_utf8(out, units);
    return out;
}

}  // namespace

void tokenize(std::string_view document, TokenHandler& handler) { Tokenizer(document, handler).run(); }

std::string unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t amp = text.find('&', i);
        if (amp == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, amp - i));
        const std::size_t taken = decode_reference(text.substr(amp + 1), out);
        if (taken == 0) out += '&';
        i = amp + 1 + taken;
    }
    return out;
}

std::string decode_page(std::string_view body, const std::optional<std::string>& content_type) {
    if (body.starts_with("\xEF\xBB\xBF")) return decode_as(body.substr(3), UTF_8);
    if (body.starts_with("\xFE\xFF")) return decode_as(body.substr(2), "UTF-16BE");
    if (body.starts_with("\xFF\xFE")) return decode_as(body.substr(2), "UTF-16LE");
    if (content_type) {
        if (const auto label = charset_from_content_type(*content_type)) {
            if (const auto charset = resolve_charset(*label, Declared::header)) return decode_as(body, *charset);
        }
    }
    MetaCharsetScanner scanner;
    tokenize(body, scanner);
    return decode_as(body, scanner.charset.value_or(UTF_8));
}

}  // namespace quillora::html
