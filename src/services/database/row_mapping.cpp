#include "services/database/row_mapping.h"

#include "core/error.h"

#include <vector>

namespace quillora::database {

namespace read {

std::optional<Timestamp> optional_time(const Value& value) {
    if (value.is_null()) return std::nullopt;
    if (value.kind() != Value::Kind::Text) {
        throw ValueError("expected a time text, found " + std::string(value.kind_name()));
    }
    return str_to_dt(value.as_text());
}

Timestamp time(const Value& value) {
    const std::optional<Timestamp> time = optional_time(value);
    if (!time) throw ValueError("a required time column is empty");
    return *time;
}

bool boolean(const Value& value) { return value.is_truthy(); }

std::string text_or_empty(const Value& value) {
    if (!value.is_truthy()) return {};
    return value.as_text();
}

std::optional<Json> optional_json(const Value& value) {
    if (!value.is_truthy()) return std::nullopt;
    return json::loads(value.as_text());
}

}  // namespace read

namespace {

// What an empty column reads as.
constexpr double EMPTY_CONFIDENCE = 1.0;
constexpr std::int64_t EMPTY_STORAGE_DAYS = 30;
constexpr std::int64_t EMPTY_COUNT = 0;

// "empty reads as D" for numbers.
std::int64_t integer_or(const Value& value, std::int64_t fallback) {
    if (!value.is_truthy()) return fallback;
    return value.as_integer();
}

double real_or(const Value& value, double fallback) {
    if (!value.is_truthy()) return fallback;
    return value.as_real();
}

// A JSON list column; empty reads as an empty list.
std::vector<Json> json_list_or_empty(const Value& value) {
    const std::optional<Json> parsed = read::optional_json(value);
    if (!parsed) return {};
    if (!parsed->is_array()) throw ValueError("expected a JSON list");
    return std::vector<Json>(parsed->begin(), parsed->end());
}

std::optional<std::vector<Json>> optional_json_list(const Value& value) {
    const std::optional<Json> parsed = read::optional_json(value);
    if (!parsed) return std::nullopt;
    if (!parsed->is_array()) throw ValueError("expected a JSON list");
    return std::vector<Json>(parsed->begin(), parsed->end());
}

std::vector<std::string> text_list_or_empty(const Value& value) {
    std::vector<std::string> texts;
    for (const Json& element : json_list_or_empty(value)) {
        if (!element.is_string()) throw ValueError("expected a JSON list of texts");
        texts.push_back(element.get<std::string>());
    }
    return texts;
}

}  // namespace

Brain row_to_brain(const Row& row) {
    return Brain{
        .id = row[0].as_text(),
        .name = row[1].as_text(),
        .description = read::text_or_empty(row[2]),
        .template_type = row[4].as_optional_text(),
        .system_prompt = read::text_or_empty(row[5]),
        .created_at = read::time(row[6]),
        .updated_at = read::time(row[7]),
    };
}

Question row_to_question(const Row& row) {
    return Question{
        .id = row[0].as_text(),
        .brain_id = row[1].as_text(),
        .text = row[2].as_text(),
        .position = row[3].as_integer(),
        .created_at = read::time(row[5]),
        .updated_at = read::time(row[6]),
    };
}

Resource row_to_resource(const Row& row) {
    return Resource{
        .id = row[0].as_text(),
        .resource_type = read::enumeration<ResourceType>(row[1]),
        .name = row[2].as_text(),
        .path = row[3].as_text(),
        .size_bytes = row[4].as_optional_integer(),
        .file_count = row[5].as_optional_integer(),
        .index_status = read::enumeration<IndexStatus>(row[6]),
        .indexed_at = read::optional_time(row[7]),
        .index_error = row[8].as_optional_text(),
        .created_at = read::time(row[9]),
    };
}

DocumentChunk row_to_chunk(const Row& row) {
    std::optional<Json> source_meta = read::optional_json(row[7]);
    if (source_meta && source_meta->is_null()) source_meta.reset();
    return DocumentChunk{
        .id = row[0].as_text(),
        .resource_id = row[1].as_text(),
        .filepath = row[2].as_text(),
        .chunk_index = row[3].as_integer(),
        .start_char = row[4].as_integer(),
        .end_char = row[5].as_integer(),
        .text = row[6].as_text(),
        .embedding = {},
        .source_meta = std::move(source_meta),
        .created_at = read::time(row[8]),
    };
}

Session row_to_session(const Row& row) {
    return Session{
        .id = row[0].as_text(),
        .name = read::text_or_empty(row[1]),
        .audio_input_device = row[2].as_optional_text(),
        .audio_output_device = row[3].as_optional_text(),
        .is_live = read::boolean(row[4]),
        .current_brain_id = row[5].as_optional_text(),
        .rating = row[8].as_optional_integer(),
        .created_at = read::optional_time(row[6]),
        .ended_at = read::optional_time(row[7]),
    };
}

TranscriptEntry row_to_entry(const Row& row) {
    return TranscriptEntry{
        .id = row[0].as_text(),
        .session_id = row[1].as_text(),
        .speaker = read::enumeration<SpeakerType>(row[2]),
        .text = row[3].as_text(),
        .confidence = real_or(row[4], EMPTY_CONFIDENCE),
        .timestamp = read::time(row[5]),
    };
}

ChatFeedItem row_to_item(const Row& row) {
    return ChatFeedItem{
        .id = row[0].as_text(),
        .session_id = row[1].as_text(),
        .item_type = read::enumeration<FeedItemType>(row[2]),
        .content = row[3].as_text(),
        .position = row[4].as_integer(),
        .thread_id = row[5].as_optional_text(),
        .created_at = read::time(row[6]),
    };
}

Interaction row_to_interaction(const Row& row) {
    return Interaction{
        .id = row[0].as_text(),
        .session_id = row[1].as_text(),
        .brain_id = row[2].as_text(),
        .question_id = row[3].as_optional_text(),
        .query_type = read::enumeration<QueryType>(row[4]),
        .query_text = row[5].as_text(),
        .transcript_snapshot = text_list_or_empty(row[6]),
        .resources_used = text_list_or_empty(row[7]),
        .system_prompt = row[8].as_optional_text(),
        .tools = optional_json_list(row[9]),
        .messages = optional_json_list(row[10]),
        .created_at = read::time(row[11]),
    };
}

AIResponse row_to_response(const Row& row) {
    std::vector<FileReference> references;
    for (const Json& element : json_list_or_empty(row[3])) references.push_back(FileReference::from_dict(element));
    return AIResponse{
        .id = row[0].as_text(),
        .interaction_id = row[1].as_text(),
        .text = row[2].as_text(),
        .file_references = std::move(references),
        .model_used = row[4].as_text(),
        .tokens_input = integer_or(row[5], EMPTY_COUNT),
        .tokens_output = integer_or(row[6], EMPTY_COUNT),
        .latency_ms = integer_or(row[7], EMPTY_COUNT),
        .created_at = read::time(row[8]),
    };
}

ExecutionStep row_to_step(const Row& row) {
    return ExecutionStep{
        .id = row[0].as_text(),
        .interaction_id = row[1].as_text(),
        .step_type = read::enumeration<StepType>(row[2]),
        .status = read::enumeration<StepStatus>(row[3]),
        .details = row[4].as_optional_text(),
        .started_at = read::time(row[5]),
        .completed_at = read::optional_time(row[6]),
    };
}

ToolCallRecord row_to_record(const Row& row) {
    // No empty rule here: NULL or an empty text is no JSON and fails the read.
    if (row[4].is_null()) throw ValueError("tool call arguments are NULL");
    return ToolCallRecord{
        .id = row[0].as_text(),
        .interaction_id = row[1].as_text(),
        .call_id = row[2].as_text(),
        .tool_name = row[3].as_text(),
        .arguments = json::loads(row[4].as_text()),
        .result = row[5].as_optional_text(),
        .duration_ms = row[6].as_optional_integer(),
        .created_at = read::time(row[7]),
    };
}

UserSettings row_to_settings(const Row& row) {
    return UserSettings{
        .default_input_device = row[1].as_optional_text(),
        .default_output_device = row[2].as_optional_text(),
        .default_brain_id = row[3].as_optional_text(),
        .data_directory = row[5].as_optional_text(),
        .max_session_storage_days = integer_or(row[6], EMPTY_STORAGE_DAYS),
        .onboarding_complete = read::boolean(row[7]),
        .feedback_opt_in = row[8].is_null() ? std::nullopt : std::optional<bool>(read::boolean(row[8])),
    };
}

}  // namespace quillora::database
