#include "core/text.h"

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

template <class Visit>
void for_each_code_point(std::string_view s, Visit&& visit) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        char32_t cp = 0;
        const int len = decode_one(s, pos, cp);
        if (len == 0) {
            visit(REPLACEMENT, pos, std::size_t{1}, false);
            pos += 1;
        } else {
            visit(cp, pos, static_cast<std::size_t>(len), true);
            pos += len;
        }
    }
}

}  // namespace

std::u32string to_code_points(std::string_view utf8) {
    std::u32string out;
    out.reserve(utf8.size());
    for_each_code_point(utf8, [&](char32_t cp, std::size_t, std::size_t, bool) { out.push_back(cp); });
    return out;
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
    std::string out;
    out.reserve(bytes.size());
    for_each_code_point(bytes, [&](char32_t, std::size_t pos, std::size_t len, bool valid) {
        if (valid) out.append(bytes.substr(pos, len));
    });
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    bool valid = true;
    for_each_code_point(bytes, [&](char32_t, std::size_t, std::size_t, bool ok) { valid = valid && ok; });
    return valid;
}

std::size_t length(std::string_view utf8) {
    std::size_t n = 0;
    for_each_code_point(utf8, [&](char32_t, std::size_t, std::size_t, bool) { ++n; });
    return n;
}

std::string slice(std::string_view utf8, std::size_t start, std::size_t end) {
    const std::u32string cps = to_code_points(utf8);
    if (end > cps.size()) end = cps.size();
    if (start >= end) return {};
    return from_code_points(std::u32string_view(cps).substr(start, end - start));
}

bool is_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
        case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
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

// Byte offsets of the first and one-past-last non-space code points.
std::pair<std::size_t, std::size_t> content_bounds(std::string_view utf8) {
    std::size_t first = utf8.size();
    std::size_t last = 0;
    for_each_code_point(utf8, [&](char32_t cp, std::size_t pos, std::size_t len, bool) {
        if (is_space(cp)) return;
        if (first == utf8.size()) first = pos;
        last = pos + len;
    });
    if (first == utf8.size()) return {utf8.size(), utf8.size()};
    return {first, last};
}

}  // namespace

std::string strip(std::string_view utf8) {
    const auto [first, last] = content_bounds(utf8);
    return std::string(utf8.substr(first, last - first));
}

std::string lstrip(std::string_view utf8) {
    const auto [first, last] = content_bounds(utf8);
    (void)last;
    return std::string(utf8.substr(first));
}

std::string rstrip(std::string_view utf8) {
    const auto [first, last] = content_bounds(utf8);
    if (first == utf8.size()) return {};
    return std::string(utf8.substr(0, last));
}

bool is_blank(std::string_view utf8) {
    return content_bounds(utf8).first == utf8.size();
}

}  // namespace quillora::text
