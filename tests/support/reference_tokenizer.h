#pragma once

#include "core/json.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// The real Hugging Face tokenizer library (its Node binding), run in a node
// subprocess, as the reference our tokenizer is compared with.
namespace quillora::testing {

struct ReferenceRequest {
    std::filesystem::path definition;
    std::vector<std::string> texts;
    // In the Node binding's option form: {"padId": 0, "padToken": "<pad>", ...}
    // and {"maxLength": 2048, "direction": "Left", ...}; null for none.
    Json padding;
    Json truncation;
    bool add_special_tokens = true;
    // Times the encodes without returning them.
    bool timing_only = false;
};

struct ReferenceResult {
    std::vector<std::vector<std::uint32_t>> ids;
    std::vector<std::vector<std::uint32_t>> attention_mask;
    double load_ms = 0;
    double encode_ms = 0;
};

// Throws std::runtime_error when node or the library fails.
ReferenceResult encode_with_reference(const ReferenceRequest& request);

// Builds the small WordPiece, Unigram, WordLevel and BPE definitions with the
// library and saves them into the folder; returns their names (file stems).
std::vector<std::string> build_reference_definitions(const std::filesystem::path& folder);

// The Gemma 3 tokenizer definition shipped with the third-party packages.
std::filesystem::path gemma3_definition();

}  // namespace quillora::testing
