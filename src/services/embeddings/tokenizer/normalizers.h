#pragma once

#include "core/json.h"

#include <memory>
#include <string>

namespace quillora::tokenizer {

// Rewrites a piece of input text before it is cut into words.
class Normalizer {
public:
    virtual ~Normalizer() = default;
    virtual void normalize(std::string& text) const = 0;
};

// Builds the normalizer a definition describes; null gives none. Throws
// ValueError for a component this reader does not support.
std::unique_ptr<Normalizer> make_normalizer(const Json& config);

}  // namespace quillora::tokenizer
