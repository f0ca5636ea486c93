#pragma once

#include "core/json.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillora::tokenizer {

class CompactReader;
class CompactWriter;

// Turns one word into token ids.
class Model {
public:
    virtual ~Model() = default;
    virtual void tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const = 0;
    virtual std::optional<std::uint32_t> token_to_id(std::string_view token) const = 0;
    virtual std::optional<std::string> id_to_token(std::uint32_t id) const = 0;
    virtual std::size_t vocab_size() const = 0;
    // Writes the tables built from the definition, for read_compact_model;
    // false for a model that has no compact form (it loads fast as it is).
    virtual bool write_compact(CompactWriter&) const { return false; }
};

// The model part of a definition. The reader hands the two large arrays over
// already collected, so they are never held as JSON values.
struct ModelSource {
    const Json& config;
    // "vocab" when it is an object of token to id (BPE, WordPiece, WordLevel).
    std::vector<std::pair<std::string, std::uint32_t>> vocab;
    bool has_vocab_map = false;
    // "merges", in either of their two spellings.
    std::vector<std::pair<std::string, std::string>> merges;
    bool has_merges = false;
};

std::unique_ptr<Model> make_model(ModelSource& source);

// The model whose tables write_compact wrote, with its settings from
// `config`, the model part of the definition without its vocab and merges.
// Throws ValueError when the tables are not whole.
std::unique_ptr<Model> read_compact_model(const Json& config, CompactReader& in);

}  // namespace quillora::tokenizer
