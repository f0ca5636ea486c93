#pragma once

#include "core/json.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillora::tokenizer {

// A tokenizer.json read in one pass. The model's vocab object and merges list
// (hundreds of thousands of entries in large definitions) are collected
// straight into plain lists instead of JSON values; everything else is JSON.
struct Definition {
    Json json;
    std::vector<std::pair<std::string, std::uint32_t>> vocab;
    bool has_vocab_map = false;
    std::vector<std::pair<std::string, std::string>> merges;
    bool has_merges = false;
};

// Throws ValueError for text that is not JSON or not a definition object.
Definition read_definition(std::string_view text);

}  // namespace quillora::tokenizer
