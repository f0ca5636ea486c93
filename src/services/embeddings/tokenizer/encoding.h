#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillora::tokenizer {

// The token ids of one encoded text with their parallel lists.
struct Encoding {
    std::vector<std::uint32_t> ids;
    std::vector<std::uint32_t> type_ids;
    std::vector<std::uint32_t> attention_mask;
    std::vector<std::uint32_t> special_tokens_mask;

    std::size_t size() const { return ids.size(); }
    void append(std::uint32_t id, std::uint32_t type_id, bool special) {
        ids.push_back(id);
        type_ids.push_back(type_id);
        attention_mask.push_back(1);
        special_tokens_mask.push_back(special ? 1 : 0);
    }
    bool operator==(const Encoding&) const = default;
};

}  // namespace quillora::tokenizer
