#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Code-point text helpers. Texts are UTF-8 std::string throughout the program;
// wherever a length, an offset or a slice is counted in characters, it counts
// Unicode code points, never bytes or UTF-16 units.
namespace quillora::text {

// Decodes UTF-8. Invalid or truncated sequences become U+FFFD, one per bad byte.
std::u32string to_code_points(std::string_view utf8);
// The same into `out`, which is replaced; its storage is reused.
void to_code_points(std::string_view utf8, std::u32string& out);

// Encodes code points as UTF-8. Surrogates and values beyond U+10FFFF become U+FFFD.
std::string from_code_points(std::u32string_view code_points);

// Appends one code point to a UTF-8 string.
void append_utf8(std::string& out, char32_t code_point);

// The UTF-8 text with every invalid byte dropped (not replaced).
std::string drop_invalid_utf8(std::string_view bytes);
// The same on the caller's buffer; a valid text is left untouched.
void drop_invalid_utf8_in_place(std::string& bytes);

// "\r\n" and a lone "\r" become "\n", in place; text without "\r" is left alone.
void normalise_line_ends(std::string& text);

// The length of the longest prefix that a later byte cannot change: a
// trailing sequence that still lacks bytes is left out. Text read in pieces
// decodes as the whole text would when each piece is cut there.
std::size_t complete_prefix_length(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// Number of code points.
std::size_t length(std::string_view utf8);

// Code points [start, end) with Python's clamping of out-of-range bounds
// (no negative indices).
std::string slice(std::string_view utf8, std::size_t start, std::size_t end = std::u32string::npos);

// Python's str.isspace() for one code point.
bool is_space(char32_t code_point);

// Python's str.strip(), lstrip(), rstrip() without arguments.
std::string strip(std::string_view utf8);
std::string lstrip(std::string_view utf8);
std::string rstrip(std::string_view utf8);

// strip() over decoded code points.
std::u32string_view strip(std::u32string_view code_points);

// True when the text is empty or holds only whitespace.
bool is_blank(std::string_view utf8);

}  // namespace quillora::text
