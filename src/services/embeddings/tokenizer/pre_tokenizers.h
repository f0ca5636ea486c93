#pragma once

#include "core/json.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillora::tokenizer {

// One piece of the text on its way to the model: a word still to be
// tokenized, or an added token already recognised (then `token` is set and
// nothing rewrites or cuts it further).
struct Piece {
    std::string text;
    std::optional<std::uint32_t> token;
    // The piece begins where the input text begins.
    bool at_start = false;
};

// Cuts pieces into smaller pieces (words) before the model sees them.
class PreTokenizer {
public:
    virtual ~PreTokenizer() = default;
    virtual void pre_tokenize(std::vector<Piece>& pieces) const = 0;
};

std::unique_ptr<PreTokenizer> make_pre_tokenizer(const Json& config);

}  // namespace quillora::tokenizer
