#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Character classes and case and normalization forms, with the meanings the
// tokenizer definitions were written against (Rust's char predicates and
// Unicode general categories).
namespace quillora::tokenizer::unicode {

// Decodes the code point at byte offset i of valid UTF-8 and advances i past it.
char32_t next_code_point(std::string_view utf8, std::size_t& i);

// Byte length of the UTF-8 sequence that starts with this byte.
std::size_t sequence_length(unsigned char lead);

bool is_whitespace(char32_t c);       // the White_Space property
bool is_alphanumeric(char32_t c);     // Alphabetic or a number category
bool is_numeric(char32_t c);          // Nd, Nl, No
bool is_punctuation(char32_t c);      // ASCII punctuation or a P category
bool is_combining_mark(char32_t c);   // Mn, Mc, Me
bool is_nonspacing_mark(char32_t c);  // Mn
bool is_other(char32_t c);            // Cc, Cf, Co, Cs
// Rust's Unicode \w: Alphabetic, marks, Nd, Pc and the joiners.
bool is_word_char(char32_t c);

// The full lower-case mapping of one character, taken alone (no context rules).
void append_lowercase(std::string& out, char32_t c);

enum class Form { NFC, NFD, NFKC, NFKD };
std::string normalize(std::string_view utf8, Form form);

}  // namespace quillora::tokenizer::unicode
