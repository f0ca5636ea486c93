#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace quillora::testing {

// Texts that exercise a tokenizer: ASCII, accents, combining marks, CJK and
// other scripts, emoji, runs of white space, tabs and newlines, text that
// looks like special tokens, long words, and texts of some 3000 tokens.
std::vector<std::string> tokenizer_corpus();

// About `bytes` of mixed text, cut at line ends into pieces of about
// `piece_bytes` each, as a corpus for timing.
std::vector<std::string> mixed_text_pieces(std::size_t bytes, std::size_t piece_bytes);

}  // namespace quillora::testing
