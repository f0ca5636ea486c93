#pragma once

#include "core/error.h"

#include <array>
#include <string>
#include <string_view>
#include <utility>

// The enumerations that classify stored records. Each member is stored as its
// text value; a text converts back only to the member whose text it is exactly.
namespace quillora {

enum class SpeakerType { USER, OTHER };
enum class QueryType { PRESET, FREEFORM };
enum class ResourceType { FILE, FOLDER };
enum class IndexStatus { PENDING, INDEXING, INDEXED, FAILED };
enum class StepType { LISTENING, SEARCHING_FILES, READING_FILE, GENERATING };
enum class StepStatus { IN_PROGRESS, COMPLETED, FAILED };
enum class FeedItemType { TRANSCRIPT, QUESTION, ANSWER, STATUS };

// Members and their texts, in declaration order.
template <class E>
struct EnumTexts;

template <>
struct EnumTexts<SpeakerType> {
    static constexpr std::string_view name = "SpeakerType";
    static constexpr std::array<std::pair<SpeakerType, std::string_view>, 2> members{{
        {SpeakerType::USER, "user"},
        {SpeakerType::OTHER, "other"},
    }};
};

template <>
struct EnumTexts<QueryType> {
    static constexpr std::string_view name = "QueryType";
    static constexpr std::array<std::pair<QueryType, std::string_view>, 2> members{{
        {QueryType::PRESET, "preset"},
        {QueryType::FREEFORM, "freeform"},
    }};
};

template <>
struct EnumTexts<ResourceType> {
    static constexpr std::string_view name = "ResourceType";
    static constexpr std::array<std::pair<ResourceType, std::string_view>, 2> members{{
        {ResourceType::FILE, "file"},
        {ResourceType::FOLDER, "folder"},
    }};
};

template <>
struct EnumTexts<IndexStatus> {
    static constexpr std::string_view name = "IndexStatus";
    static constexpr std::array<std::pair<IndexStatus, std::string_view>, 4> members{{
        {IndexStatus::PENDING, "pending"},
        {IndexStatus::INDEXING, "indexing"},
        {IndexStatus::INDEXED, "indexed"},
        {IndexStatus::FAILED, "failed"},
    }};
};

template <>
struct EnumTexts<StepType> {
    static constexpr std::string_view name = "StepType";
    static constexpr std::array<std::pair<StepType, std::string_view>, 4> members{{
        {StepType::LISTENING, "listening"},
        {StepType::SEARCHING_FILES, "searching_files"},
        {StepType::READING_FILE, "reading_file"},
        {StepType::GENERATING, "generating"},
    }};
};

template <>
struct EnumTexts<StepStatus> {
    static constexpr std::string_view name = "StepStatus";
    static constexpr std::array<std::pair<StepStatus, std::string_view>, 3> members{{
        {StepStatus::IN_PROGRESS, "in_progress"},
        {StepStatus::COMPLETED, "completed"},
        {StepStatus::FAILED, "failed"},
    }};
};

template <>
struct EnumTexts<FeedItemType> {
    static constexpr std::string_view name = "FeedItemType";
    static constexpr std::array<std::pair<FeedItemType, std::string_view>, 4> members{{
        {FeedItemType::TRANSCRIPT, "transcript"},
        {FeedItemType::QUESTION, "question"},
        {FeedItemType::ANSWER, "answer"},
        {FeedItemType::STATUS, "status"},
    }};
};

// The member's stored text (its `value`).
template <class E>
constexpr std::string_view to_text(E member) {
    for (const auto& [candidate, text] : EnumTexts<E>::members) {
        if (candidate == member) return text;
    }
    return {};
}

// The member whose text equals `text` exactly (case-sensitive, no trimming);
// any other text throws ValueError.
template <class E>
E from_text(std::string_view text) {
    for (const auto& [member, candidate] : EnumTexts<E>::members) {
        if (candidate == text) return member;
    }
    throw ValueError("'" + std::string(text) + "' is not a valid " + std::string(EnumTexts<E>::name));
}

}  // namespace quillora
