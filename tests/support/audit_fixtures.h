#pragma once

#include "core/time.h"
#include "models/audit_records.h"
#include "models/records.h"
#include "services/database/database.h"

#include <cstddef>
#include <string>
#include <vector>

// Stored audit trails for the audit window's tests and benchmark: questions
// written the way the question pipeline writes them (the hosted and program
// tool definitions, the transcript and question messages, a listening step,
// generating rounds, one search step per tool call with its details, search
// results as JSON lists, the response with its cited files), and a session's
// feed rows.
namespace quillora::testing {

struct SeededQuestion {
    std::string query_text = "What did they say about the budget?";
    Timestamp asked_at = now();
    std::size_t tool_calls = 2;        // search_files calls, one round each
    std::size_t hits_per_call = 3;     // results in each call's stored result
    std::size_t hit_text_chars = 240;  // length of each result's text
    std::size_t system_prompt_chars = 1200;
    bool with_response = true;
};

// What was stored, with its ids.
struct StoredQuestion {
    Interaction interaction;
    std::vector<ExecutionStep> steps;
    std::vector<ToolCallRecord> tool_calls;
    AIResponse response;
};

// Stores the question's interaction, steps, tool calls and (unless told not
// to) its response, all timed from `asked_at` on.
StoredQuestion seed_question(database::Database& db, const std::string& session_id, const SeededQuestion& question);

// Stores one feed row at the session's next position.
ChatFeedItem seed_feed_row(database::Database& db, const std::string& session_id, FeedItemType type,
                           const std::string& content, Timestamp created_at);

}  // namespace quillora::testing
