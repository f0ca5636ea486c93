#include "support/audit_fixtures.h"

#include "core/json.h"
#include "services/database/ai_response_repository.h"
#include "services/database/chat_feed_item_repository.h"
#include "services/database/execution_step_repository.h"
#include "services/database/interaction_repository.h"
#include "services/database/tool_call_repository.h"
#include "services/question/tools.h"

#include <chrono>

namespace quillora::testing {

namespace {

using std::chrono::milliseconds;

std::string text_of_length(const std::string& seed, std::size_t length) {
    std::string text;
    while (text.size() < length) text += seed;
    text.resize(length);
    return text;
}

Json search_hit(std::size_t call, std::size_t hit, std::size_t text_chars) {
    Json entry = Json::object();
    entry["source"] = "Research";
    entry["filepath"] = "/home/user/research/report-" + std::to_string(call) + "-" + std::to_string(hit) + ".md";
    entry["text"] = text_of_length("Quarterly figures show the budget grew by four percent. ", text_chars);
    entry["relevance"] = 0.9 - 0.05 * static_cast<double>(hit);
    Json location = Json::object();
    location["page"] = static_cast<std::int64_t>(hit + 1);
    entry["location"] = std::move(location);
    return entry;
}

Json message(const char* role, std::string content) {
    Json entry = Json::object();
    entry["role"] = role;
    entry["content"] = std::move(content);
    return entry;
}

}  // namespace

StoredQuestion seed_question(database::Database& db, const std::string& session_id, const SeededQuestion& question) {
    database::InteractionRepository interactions(db);
    database::ExecutionStepRepository steps(db);
    database::ToolCallRepository tool_calls(db);
    StoredQuestion stored;
    Timestamp clock = question.asked_at;
    const auto tick = [&clock](int ms) { return clock += milliseconds(ms); };

    stored.interaction = interactions.create(Interaction{.session_id = session_id,
                                                         .brain_id = "brain-1",
                                                         .query_text = question.query_text,
                                                         .created_at = question.asked_at});
    const auto add_step = [&](StepType type, std::optional<std::string> details, int ms) {
        ExecutionStep step{.interaction_id = stored.interaction.id,
                           .step_type = type,
                           .status = StepStatus::COMPLETED,
                           .details = std::move(details),
                           .started_at = clock};
        step.completed_at = tick(ms);
        stored.steps.push_back(steps.create(step));
    };

    add_step(StepType::LISTENING, std::nullopt, 5);
    for (std::size_t call = 0; call < question.tool_calls; ++call) {
        add_step(StepType::GENERATING, std::nullopt, 900);
        const std::string query = "budget figures " + std::to_string(call + 1);
        Json hits = Json::array();
        Json matched = Json::array();
        for (std::size_t hit = 0; hit < question.hits_per_call; ++hit) {
            hits.push_back(search_hit(call, hit, question.hit_text_chars));
            matched.push_back("report-" + std::to_string(call) + "-" + std::to_string(hit) + ".md");
        }
        Json details = Json::object();
        details["query"] = query;
        details["matched_files"] = matched;
        add_step(StepType::SEARCHING_FILES, json::dumps(details), 120);
        Json arguments = Json::object();
        arguments["query"] = query;
        stored.tool_calls.push_back(tool_calls.create(ToolCallRecord{.interaction_id = stored.interaction.id,
                                                                     .call_id = "call_" + std::to_string(call),
                                                                     .tool_name = "search_files",
                                                                     .arguments = arguments,
                                                                     .result = json::dumps(hits),
                                                                     .duration_ms = 120,
                                                                     .created_at = clock}));
    }
    add_step(StepType::GENERATING, std::nullopt, 1400);

    Interaction& done = stored.interaction;
    done.system_prompt =
        text_of_length("You are a helpful assistant in a live conversation. ", question.system_prompt_chars);
    done.tools = std::vector<Json>{web_search_tool(), code_interpreter_tool(), SEARCH_FILES_SCHEMA, READ_FILE_SCHEMA};
    done.messages = std::vector<Json>{
        message("user", "Transcript of the conversation so far:\nOther: The budget grew by four percent.\nYou: Good."),
        message("user", question.query_text)};
    interactions.update(done);

    if (question.with_response) {
        stored.response = database::AIResponseRepository(db).create(AIResponse{
            .interaction_id = done.id,
            .text = "The budget grew by **four percent** [report-0-0.md](/home/user/research/report-0-0.md).",
            .file_references = {FileReference{.resource_id = "resource-1",
                                              .filepath = "/home/user/research/report-0-0.md",
                                              .display_name = "report-0-0.md",
                                              .relevance_score = 0.9}},
            .model_used = "gpt-5-chat-latest",
            .tokens_input = 2400,
            .tokens_output = 180,
            .latency_ms = 3100,
            .created_at = tick(1)});
    }
    return stored;
}

ChatFeedItem seed_feed_row(database::Database& db, const std::string& session_id, FeedItemType type,
                           const std::string& content, Timestamp created_at) {
    database::ChatFeedItemRepository feed(db);
    return feed.create(ChatFeedItem{.session_id = session_id,
                                    .item_type = type,
                                    .content = content,
                                    .position = feed.get_next_position(session_id),
                                    .created_at = created_at});
}

}  // namespace quillora::testing
