#pragma once

#include "core/json.h"
#include "core/time.h"
#include "models/enums.h"
#include "models/identifiers.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The audit trail of one question: what was asked and sent, each step and
// tool call of the run, and the answer with its cited files.
namespace quillora {

struct Interaction {
    std::string id = generate_id();
    std::string session_id;
    std::string brain_id;
    std::optional<std::string> question_id;  // the preset question, none for a typed one
    QueryType query_type = QueryType::FREEFORM;
    std::string query_text;
    std::vector<std::string> transcript_snapshot;  // ids of the transcript lines in context
    std::vector<std::string> resources_used;
    std::optional<std::string> system_prompt;
    std::optional<std::vector<Json>> tools;
    std::optional<std::vector<Json>> messages;
    Timestamp created_at = now();

    bool operator==(const Interaction&) const = default;
};

// One cited file. Stored only inside its response, as the map of to_dict.
struct FileReference {
    std::string resource_id;
    std::string filepath;
    std::string display_name;
    double relevance_score = 0.0;
    std::optional<Json> source_meta;

    // "resource_id", "filepath", "display_name", "relevance_score", then
    // "source_meta" only when it is a non-empty map.
    Json to_dict() const;

    // Reads the five keys; missing keys take the defaults, a null
    // "source_meta" reads as none, other keys are ignored.
    static FileReference from_dict(const Json& data);

    bool operator==(const FileReference&) const = default;
};

struct AIResponse {
    std::string id = generate_id();
    std::string interaction_id;
    std::string text;
    std::vector<FileReference> file_references;
    std::string model_used;
    std::int64_t tokens_input = 0;
    std::int64_t tokens_output = 0;
    std::int64_t latency_ms = 0;
    Timestamp created_at = now();

    bool operator==(const AIResponse&) const = default;
};

struct ExecutionStep {
    std::string id = generate_id();
    std::string interaction_id;
    StepType step_type = StepType::GENERATING;
    StepStatus status = StepStatus::IN_PROGRESS;
    std::optional<std::string> details;  // JSON text with "query" and "matched_files" for tool steps
    Timestamp started_at = now();
    std::optional<Timestamp> completed_at;

    bool operator==(const ExecutionStep&) const = default;
};

struct ToolCallRecord {
    std::string id = generate_id();
    std::string interaction_id;
    std::string call_id;
    std::string tool_name;
    Json arguments = Json::object();
    std::optional<std::string> result;
    std::optional<std::int64_t> duration_ms;
    Timestamp created_at = now();

    bool operator==(const ToolCallRecord&) const = default;
};

// What the feed shows of one tool call; never stored.
struct ToolCallDetail {
    std::string summary;
    std::vector<std::pair<std::string, std::string>> details;  // (label, value)

    bool operator==(const ToolCallDetail&) const = default;
};

}  // namespace quillora
