#pragma once

#include "core/json.h"
#include "services/embeddings/tokenizer/encoding.h"

#include <memory>

namespace quillora::tokenizer {

// Adds the special tokens a model expects around an encoded text.
class PostProcessor {
public:
    virtual ~PostProcessor() = default;
    // How many tokens `process` adds to one text.
    virtual std::size_t added_tokens() const = 0;
    virtual Encoding process(Encoding encoding) const = 0;
};

std::unique_ptr<PostProcessor> make_post_processor(const Json& config);

}  // namespace quillora::tokenizer
