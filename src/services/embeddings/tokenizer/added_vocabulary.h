#pragma once

#include "services/embeddings/tokenizer/pre_tokenizers.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillora::tokenizer {

class Model;
class Normalizer;

// A token of the definition's added_tokens list, with its matching flags.
struct AddedToken {
    std::string content;
    bool single_word = false;
    bool lstrip = false;
    bool rstrip = false;
    bool normalized = true;
    bool special = false;
};

// Finds added tokens in the text and cuts them out as pieces of their own:
// first those matched on the raw text, then, after each remaining piece is
// normalized, those matched on the normalized text.
class AddedVocabulary {
public:
    AddedVocabulary(std::vector<AddedToken> tokens, const Model& model, const Normalizer* normalizer);
    ~AddedVocabulary();

    std::vector<Piece> extract_and_normalize(std::string_view text, const Normalizer* normalizer) const;
    std::optional<std::uint32_t> token_to_id(std::string_view content) const;
    std::optional<std::string> id_to_token(std::uint32_t id) const;

private:
    class Matcher;
    std::vector<Piece> split(const Piece& piece, const Matcher& matcher) const;

    std::vector<AddedToken> tokens_;
    std::vector<std::uint32_t> ids_;  // parallel to tokens_
    std::unordered_map<std::string, std::size_t> by_content_;
    std::unique_ptr<Matcher> raw_;
    std::unique_ptr<Matcher> normalized_;
};

}  // namespace quillora::tokenizer
