#pragma once

#include "services/embeddings/tokenizer/encoding.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::tokenizer {

struct AddedToken;
struct Definition;

enum class Direction { Left, Right };

struct PaddingParams {
    // A fixed length to pad to; none pads to the longest text of the batch,
    // which for one text means its own length.
    std::optional<std::size_t> fixed_length;
    Direction direction = Direction::Right;
    std::optional<std::size_t> pad_to_multiple_of;
    std::uint32_t pad_id = 0;
    std::uint32_t pad_type_id = 0;
    std::string pad_token = "[PAD]";
};

enum class TruncationStrategy { LongestFirst, OnlyFirst, OnlySecond };

struct TruncationParams {
    std::size_t max_length = 512;
    TruncationStrategy strategy = TruncationStrategy::LongestFirst;
    // Only shapes the overflowing parts, which are not kept.
    std::size_t stride = 0;
    Direction direction = Direction::Right;
};

// A tokenizer read from a Hugging Face tokenizer.json definition. It accepts
// only definitions whose every component it implements, and encodes them as
// the Hugging Face library does. Encoding is const and may run on several
// threads at once; changing padding or truncation may not.
class Tokenizer {
public:
    // Throws Error when the file cannot be read and ValueError when the
    // definition is malformed or uses a component this reader does not support.
    static Tokenizer from_file(const std::filesystem::path& path);
    static Tokenizer from_string(std::string_view definition);
    // The same tokenizer as from_file(path), read from its compact form at
    // `compact_path` when that was made from this very definition (same
    // size, modification time and content hash), else from the definition,
    // after which the compact form is written there for the next load. A
    // compact form that is stale or damaged is made again; one that cannot
    // be written is no failure. Definitions whose model loads fast as it is
    // get none.
    static Tokenizer from_file(const std::filesystem::path& path, const std::filesystem::path& compact_path);

    Tokenizer(Tokenizer&&) noexcept;
    Tokenizer& operator=(Tokenizer&&) noexcept;
    ~Tokenizer();

    void enable_padding(PaddingParams params);
    void enable_truncation(TruncationParams params);
    const std::optional<PaddingParams>& padding() const;
    const std::optional<TruncationParams>& truncation() const;

    Encoding encode(std::string_view text, bool add_special_tokens = true) const;

    std::optional<std::uint32_t> token_to_id(std::string_view token) const;
    std::optional<std::string> id_to_token(std::uint32_t id) const;

private:
    struct Parts;
    explicit Tokenizer(std::unique_ptr<Parts> parts);
    // Keeps a copy of the added tokens in `added_tokens` when given one.
    static Tokenizer from_definition(Definition definition, std::vector<AddedToken>* added_tokens);
    std::unique_ptr<Parts> parts_;
};

}  // namespace quillora::tokenizer
