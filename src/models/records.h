#pragma once

#include "core/json.h"
#include "core/time.h"
#include "models/enums.h"
#include "models/identifiers.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The knowledge and session records. Plain values: every field public, fields
// in their stored order, defaults computed afresh for each record (a new id,
// a fresh clock reading per time field, a list of its own). Construct them
// with designated initialisers: `Brain{.name = "Sales"}`.
namespace quillora {

struct Brain {
    std::string id = generate_id();
    std::string name;
    std::string description;
    std::optional<std::string> template_type;  // key of the built-in template it was made from
    std::string system_prompt;
    Timestamp created_at = now();
    Timestamp updated_at = now();

    bool operator==(const Brain&) const = default;
};

struct Question {
    std::string id = generate_id();
    std::string brain_id;
    std::string text;
    std::int64_t position = 0;
    Timestamp created_at = now();
    Timestamp updated_at = now();

    bool operator==(const Question&) const = default;
};

struct Resource {
    std::string id = generate_id();
    ResourceType resource_type = ResourceType::FILE;
    std::string name;
    std::string path;
    std::optional<std::int64_t> size_bytes;
    std::optional<std::int64_t> file_count;
    IndexStatus index_status = IndexStatus::PENDING;
    std::optional<Timestamp> indexed_at;
    std::optional<std::string> index_error;
    Timestamp created_at = now();

    // Size in mebibytes (size_bytes / 2^20), 0.0 when no size is recorded.
    double size_mb() const;

    bool operator==(const Resource&) const = default;
};

struct DocumentChunk {
    std::string id = generate_id();
    std::string resource_id;
    std::string filepath;
    std::int64_t chunk_index = 0;
    std::int64_t start_char = 0;  // window into the segment's text, in code points
    std::int64_t end_char = 0;    // exclusive
    std::string text;
    std::vector<float> embedding;  // empty on chunks read back from the database
    std::optional<Json> source_meta;
    Timestamp created_at = now();

    bool operator==(const DocumentChunk&) const = default;
};

struct Session {
    std::string id = generate_id();
    std::string name;
    std::optional<std::string> audio_input_device;
    std::optional<std::string> audio_output_device;
    bool is_live = false;
    std::optional<std::string> current_brain_id;
    std::optional<std::int64_t> rating;  // 1 thumbs up, -1 thumbs down
    // None only for a row stored without one; every session the program makes has one.
    std::optional<Timestamp> created_at = now();
    std::optional<Timestamp> ended_at;

    bool operator==(const Session&) const = default;
};

struct TranscriptEntry {
    std::string id = generate_id();
    std::string session_id;
    SpeakerType speaker = SpeakerType::USER;
    std::string text;
    double confidence = 1.0;
    Timestamp timestamp = now();

    bool operator==(const TranscriptEntry&) const = default;
};

struct ChatFeedItem {
    std::string id = generate_id();
    std::string session_id;
    FeedItemType item_type = FeedItemType::TRANSCRIPT;
    std::string content;
    std::int64_t position = 0;
    std::optional<std::string> thread_id;  // set on answer rows only
    Timestamp created_at = now();

    bool operator==(const ChatFeedItem&) const = default;
};

// The single settings row; it has no identifier.
struct UserSettings {
    std::optional<std::string> default_input_device;
    std::optional<std::string> default_output_device;
    std::optional<std::string> default_brain_id;
    std::optional<std::string> data_directory;
    std::int64_t max_session_storage_days = 30;
    bool onboarding_complete = false;
    std::optional<bool> feedback_opt_in;  // none: never asked

    bool operator==(const UserSettings&) const = default;
};

}  // namespace quillora
