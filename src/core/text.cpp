#include "core/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace quillora::text {
namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// Length of the UTF-8 sequence that starts with `lead`, 0 for an invalid lead byte.
int sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// Decodes one well-formed sequence at `pos`; returns its length, or 0 when the
// bytes there are not a valid sequence (overlong forms and surrogates included).
int decode_one(std::string_view s, std::size_t pos, char32_t& out) {
    const auto lead = static_cast<unsigned char>(s[pos]);
    const int len = sequence_length(lead);
    if (len == 0 || pos + len > s.size()) return 0;
    if (len == 1) {
        out = lead;
        return 1;
    }
    char32_t cp = lead & (0x7F >> len);
    for (int i = 1; i < len; ++i) {
        const auto c = static_cast<unsigned char>(s[pos + i]);
        if ((c & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    if (overlong || surrogate || cp > 0x10FFFF) return 0;
    out = cp;
    return len;
}

// Bytes below 0x80 from `pos` on, counted eight at a time: plain ASCII text
// passes through every helper here at memory speed.
std::size_t ascii_run(std::string_view s, std::size_t pos) {
    constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;
    const std::size_t start = pos;
    while (pos + 32 <= s.size()) {
        std::uint64_t words[4];
        std::memcpy(words, s.data() + pos, sizeof words);
        if ((words[0] | words[1] | words[2] | words[3]) & HIGH_BITS) break;
        pos += 32;
    }
    while (pos + 8 <= s.size()) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + pos, sizeof word);
        if (word & HIGH_BITS) break;
        pos += 8;
    }
    while (pos < s.size() && static_cast<unsigned char>(s[pos]) < 0x80) ++pos;
    return pos - start;
}

// Where the first invalid byte at or after `pos` is; the size when none.
std::size_t first_invalid(std::string_view s, std::size_t pos) {
    while (pos < s.size()) {
        pos += ascii_run(s, pos);
        if (pos >= s.size()) break;
        char32_t cp = 0;
        const int len = decode_one(s, pos, cp);
        if (len == 0) return pos;
        pos += static_cast<std::size_t>(len);
    }
    return s.size();
}

// The byte offset `count` code points after `pos` (or the end).
std::size_t advance(std::string_view s, std::size_t pos, std::size_t count) {
    while (count > 0 && pos < s.size()) {
        const std::size_t ascii = std::min(ascii_run(s, pos), count);
        pos += ascii;
        count -= ascii;
        if (count == 0 || pos >= s.size()) break;
        char32_t cp = 0;
        const int len = decode_one(s, pos, cp);
        pos += len == 0 ? 1 : static_cast<std::size_t>(len);
        --count;
    }
    return pos;
}

}  // namespace

std::u32string to_code_points(std::string_view utf8) {
    std::u32string out;
    to_code_points(utf8, out);
    return out;
}

void to_code_points(std::string_view utf8, std::u32string& out) {
    out.resize(utf8.size());
    std::size_t n = 0;
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        const std::size_t ascii = ascii_run(utf8, pos);
        for (std::size_t i = 0; i < ascii; ++i) out[n + i] = static_cast<unsigned char>(utf8[pos + i]);
        n += ascii;
        pos += ascii;
        if (pos >= utf8.size()) break;
        char32_t cp = 0;
        const int len = decode_one(utf8, pos, cp);
        out[n++] = len == 0 ? REPLACEMENT : cp;
        pos += len == 0 ? 1 : static_cast<std::size_t>(len);
    }
    out.resize(n);
}

void append_utf8(std::string& out, char32_t cp) {
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = REPLACEMENT;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string from_code_points(std::u32string_view code_points) {
    std::string out;
    out.reserve(code_points.size());
    for (char32_t cp : code_points) append_utf8(out, cp);
    return out;
}

std::string drop_invalid_utf8(std::string_view bytes) {
    std::string out(bytes);
    drop_invalid_utf8_in_place(out);
    return out;
}

void drop_invalid_utf8_in_place(std::string& bytes) {
    const std::string_view s = bytes;
    std::size_t read = first_invalid(s, 0);
    if (read == s.size()) return;
    // Everything before the first invalid byte stays where it is; the rest
    // moves down over the dropped bytes.
    std::size_t write = read;
    while (read < s.size()) {
        const std::size_t ascii = ascii_run(s, read);
        if (ascii > 0) {
            std::memmove(bytes.data() + write, s.data() + read, ascii);
            write += ascii;
            read += ascii;
            continue;
        }
        char32_t cp = 0;
        const int len = decode_one(s, read, cp);
        if (len == 0) {
            ++read;
            continue;
        }
        std::memmove(bytes.data() + write, s.data() + read, static_cast<std::size_t>(len));
        write += static_cast<std::size_t>(len);
        read += static_cast<std::size_t>(len);
    }
    bytes.resize(write);
}

void normalise_line_ends(std::string& text) {
    const void* found = std::memchr(text.data(), '\r', text.size());
    if (!found) return;
    std::size_t read = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    std::size_t write = read;
    const std::size_t size = text.size();
    while (read < size) {
        const char c = text[read++];
        if (c == '\r') {
            text[write++] = '\n';
            if (read < size && text[read] == '\n') ++read;
        } else {
            text[write++] = c;
        }
    }
    text.resize(write);
}

std::size_t complete_prefix_length(std::string_view bytes) {
    // A byte that is no continuation byte always starts a code point or an
    // invalid byte of its own, whatever comes before it: cutting before the
    // last such byte is safe when its sequence may still be completed.
    const std::size_t size = bytes.size();
    for (std::size_t back = 1; back <= 4 && back <= size; ++back) {
        const auto byte = static_cast<unsigned char>(bytes[size - back]);
        if ((byte & 0xC0) == 0x80) continue;
        const int len = sequence_length(byte);
        return len > static_cast<int>(back) ? size - back : size;
    }
    return size;
}

bool is_valid_utf8(std::string_view bytes) { return first_invalid(bytes, 0) == bytes.size(); }

std::size_t length(std::string_view utf8) {
    std::size_t n = 0;
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        const std::size_t ascii = ascii_run(utf8, pos);
        n += ascii;
        pos += ascii;
        if (pos >= utf8.size()) break;
        char32_t cp = 0;
        const int len = decode_one(utf8, pos, cp);
        pos += len == 0 ? 1 : static_cast<std::size_t>(len);
        ++n;
    }
    return n;
}

std::string slice(std::string_view utf8, std::size_t start, std::size_t end) {
    if (start >= end) return {};
    const std::size_t first = advance(utf8, 0, start);
    const std::size_t last = advance(utf8, first, end - start);
    const std::string_view piece = utf8.substr(first, last - first);
    // Invalid bytes come out as U+FFFD, as they would from the code points.
    if (is_valid_utf8(piece)) return std::string(piece);
    return from_code_points(to_code_points(piece));
}

bool is_space(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x1C:
        case 0x1D:
        case 0x1E:
        case 0x1F:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::u32string_view strip(std::u32string_view cps) {
    std::size_t begin = 0;
    std::size_t end = cps.size();
    while (begin < end && is_space(cps[begin])) ++begin;
    while (end > begin && is_space(cps[end - 1])) --end;
    return cps.substr(begin, end - begin);
}

namespace {

// The byte offset of the first non-space code point; the size when none.
// Only the leading blanks are read.
std::size_t content_begin(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        char32_t cp = 0;
        const int len = decode_one(s, pos, cp);
        if (len == 0 || !is_space(cp)) return pos;  // an invalid byte is content too
        pos += static_cast<std::size_t>(len);
    }
    return s.size();
}

// One past the last non-space code point, read from the end. A byte that is
// no continuation byte starts a code point whatever comes before it, so the
// last code point starts at the last such byte when its sequence reaches the
// end; otherwise the last byte stands alone as an invalid one.
std::size_t content_end(std::string_view s, std::size_t floor) {
    std::size_t end = s.size();
    while (end > floor) {
        std::size_t start = end - 1;
        while (start > floor && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        char32_t cp = 0;
        const int len = decode_one(s, start, cp);
        if (len == 0 || start + static_cast<std::size_t>(len) != end || !is_space(cp)) return end;
        end = start;
    }
    return end;
}

// Byte offsets of the first and one-past-last non-space code points.
std::pair<std::size_t, std::size_t> content_bounds(std::string_view utf8) {
    const std::size_t first = content_begin(utf8);
    if (first == utf8.size()) return {utf8.size(), utf8.size()};
    return {first, content_end(utf8, first)};
}

}  // namespace

std::string strip(std::string_view utf8) {
    const auto [first, last] = content_bounds(utf8);
    return std::string(utf8.substr(first, last - first));
}

std::string lstrip(std::string_view utf8) { return std::string(utf8.substr(content_begin(utf8))); }

std::string rstrip(std::string_view utf8) {
    const auto [first, last] = content_bounds(utf8);
    if (first == utf8.size()) return {};
    return std::string(utf8.substr(0, last));
}

bool is_blank(std::string_view utf8) { return content_begin(utf8) == utf8.size(); }

}  // namespace quillora::text
