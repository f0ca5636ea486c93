#pragma once

#include "services/tokenizer/encoding.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillora::tokenizer {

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
    std::unique_ptr<Parts> parts_;
};

}  // namespace quillora::tokenizer
