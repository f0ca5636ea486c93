#include "ui/widgets/audit_trail.h"

#include "core/error.h"
#include "core/json.h"
#include "core/text.h"
#include "services/database/ai_response_repository.h"
#include "services/database/chat_feed_item_repository.h"
#include "services/database/execution_step_repository.h"
#include "services/database/interaction_repository.h"
#include "services/database/tool_call_repository.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>

namespace quillora {

namespace {

constexpr int MESSAGE_CONTENT_INDENT = 2;

// The lines of the copied text, joined at the end.
class Lines {
public:
    void add(std::string line) { lines_.push_back(std::move(line)); }
    void blank() { lines_.emplace_back(); }

    std::string joined() const {
        std::size_t size = 0;
        for (const std::string& line : lines_) size += line.size() + 1;
        std::string text;
        text.reserve(size);
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            if (i > 0) text.push_back('\n');
            text += lines_[i];
        }
        return text;
    }

private:
    std::vector<std::string> lines_;
};

std::string clock(const Timestamp& time) { return clock_text(time).toStdString(); }

void add_feed_block(Lines& lines, const std::vector<ChatFeedItem>& items) {
    for (const ChatFeedItem& item : items) {
        lines.add("[" + std::string(to_text(item.item_type)) + "] " + clock(item.created_at));
        lines.add(item.content);
        lines.blank();
    }
}

// A hosted tool carries no name, only its type.
std::string tool_line(const Json& tool) {
    if (!tool.is_object()) return "  " + json::dumps(tool);
    if (tool.contains("name")) return "  " + json_value_text(tool["name"]);
    if (tool.contains("type")) return "  " + json_value_text(tool["type"]);
    return "  ";
}

void add_message(Lines& lines, const Json& message) {
    const bool is_map = message.is_object();
    lines.add("[" + (is_map && message.contains("role") ? json_value_text(message["role"]) : std::string("unknown")) +
              "]");
    if (!is_map) {
        lines.add(json::dumps_indented(message, MESSAGE_CONTENT_INDENT));
    } else if (!message.contains("content")) {
        lines.blank();
    } else {
        const Json& content = message["content"];
        lines.add(content.is_string() ? content.get<std::string>()
                                      : json::dumps_indented(content, MESSAGE_CONTENT_INDENT));
    }
    lines.blank();
}

void add_prompt_blocks(Lines& lines, const Interaction& interaction) {
    if (interaction.system_prompt && !interaction.system_prompt->empty()) {
        lines.add("=== System Prompt ===");
        lines.add(*interaction.system_prompt);
        lines.blank();
    }
    if (interaction.tools && !interaction.tools->empty()) {
        lines.add("=== Tools ===");
        for (const Json& tool : *interaction.tools) lines.add(tool_line(tool));
        lines.blank();
    }
    if (interaction.messages && !interaction.messages->empty()) {
        lines.add("=== Messages ===");
        for (const Json& message : *interaction.messages) add_message(lines, message);
    }
}

void add_steps_block(Lines& lines, const std::vector<ExecutionStep>& steps) {
    if (steps.empty()) return;
    lines.add("=== Steps ===");
    for (const ExecutionStep& step : steps) {
        std::string line = "  " + std::string(to_text(step.step_type));
        if (const std::optional<double> seconds = step_duration_seconds(step)) {
            line += " (" + fixed_point_text(*seconds, 1) + "s)";
        }
        lines.add(std::move(line));
        if (step.details && !step.details->empty()) lines.add("    " + *step.details);
    }
    lines.blank();
}

void add_tool_calls_block(Lines& lines, const std::vector<ToolCallRecord>& calls) {
    if (calls.empty()) return;
    lines.add("=== Tool Calls ===");
    for (const ToolCallRecord& call : calls) {
        std::string head = "  " + call.tool_name;
        if (call.duration_ms) head += " (" + std::to_string(*call.duration_ms) + "ms)";
        lines.add(std::move(head));
        lines.add("    Args: " + json::dumps(call.arguments));
        lines.add("    Result: " + call.result.value_or(std::string()));
        lines.blank();
    }
}

void add_response_block(Lines& lines, const AIResponse& response) {
    lines.add("=== Response ===");
    lines.add(response.text);
    lines.add("Model: " + response.model_used + " | Tokens: " + std::to_string(response.tokens_input) + "in/" +
              std::to_string(response.tokens_output) + "out | " + std::to_string(response.latency_ms) + "ms");
    if (!response.file_references.empty()) {
        lines.add("File refs:");
        for (const FileReference& reference : response.file_references) {
            lines.add("  " + reference.display_name + " -> " + reference.filepath +
                      " (score=" + fixed_point_text(reference.relevance_score, 3) + ")");
        }
    }
    lines.blank();
}

void add_interaction(Lines& lines, const InteractionAudit& audit) {
    lines.add("--- Interaction: " + audit.interaction.query_text + " ---");
    lines.add("Time: " + clock(audit.interaction.created_at));
    lines.blank();
    add_prompt_blocks(lines, audit.interaction);
    add_steps_block(lines, audit.steps);
    add_tool_calls_block(lines, audit.tool_calls);
    if (audit.response) add_response_block(lines, *audit.response);
}

}  // namespace

SessionAudit read_session_audit(const std::string& session_id, database::Database& db) {
    SessionAudit audit;
    try {
        audit.feed_items = database::ChatFeedItemRepository(db).get_by_session(session_id);
        const std::vector<Interaction> interactions = database::InteractionRepository(db).get_by_session(session_id);
        database::ExecutionStepRepository steps(db);
        database::AIResponseRepository responses(db);
        database::ToolCallRepository tool_calls(db);
        audit.interactions.reserve(interactions.size());
        for (const Interaction& interaction : interactions) {
            InteractionAudit trail{.interaction = interaction};
            trail.steps = steps.get_by_interaction(interaction.id);
            trail.response = responses.get_by_interaction(interaction.id);
            trail.tool_calls = tool_calls.get_by_interaction(interaction.id);
            audit.interactions.push_back(std::move(trail));
        }
    } catch (const ValueError&) {
        // A row written by no version of the program (a damaged file): show
        // what came before it rather than nothing at all.
        audit.incomplete = true;
    }
    return audit;
}

SessionTimelineReader::SessionTimelineReader(const std::string& session_id, database::Database& db) : _db(db) {
    try {
        _feed = database::ChatFeedItemRepository(db).get_by_session(session_id);
        _questions = database::InteractionRepository(db).get_times_by_session(session_id);
    } catch (const ValueError&) {
        // As read_session_audit: a damaged feed row leaves nothing to show, a
        // damaged question time leaves the feed rows.
        _incomplete = true;
        _questions.clear();
    }
    // Stable: equal times keep the position order, and the store's order.
    std::stable_sort(_feed.begin(), _feed.end(),
                     [](const ChatFeedItem& a, const ChatFeedItem& b) { return a.created_at < b.created_at; });
    std::stable_sort(_questions.begin(), _questions.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
}

std::vector<TimelineEvent> SessionTimelineReader::next(std::size_t count) {
    std::vector<TimelineEvent> events;
    database::InteractionRepository interactions(_db);
    database::ExecutionStepRepository steps(_db);
    database::AIResponseRepository responses(_db);
    database::ToolCallRepository tool_calls(_db);
    while (events.size() < count && !at_end()) {
        const bool feed_next =
            _next_question == _questions.size() ||
            (_next_feed < _feed.size() && _feed[_next_feed].created_at <= _questions[_next_question].second);
        if (feed_next) {
            ChatFeedItem& item = _feed[_next_feed++];
            const Timestamp time = item.created_at;
            events.push_back({time, std::move(item)});
            continue;
        }
        const std::string& id = _questions[_next_question++].first;
        try {
            std::optional<Interaction> interaction = interactions.get(id);
            if (!interaction) continue;
            InteractionAudit trail{.interaction = std::move(*interaction)};
            trail.steps = steps.get_by_interaction(id);
            trail.response = responses.get_by_interaction(id);
            trail.tool_calls = tool_calls.get_by_interaction(id);
            const Timestamp time = trail.interaction.created_at;
            events.push_back({time, std::move(trail)});
        } catch (const ValueError&) {
            // As read_session_audit: the questions end here, the feed goes on.
            _incomplete = true;
            _questions.resize(_next_question);
        }
    }
    return events;
}

std::string session_audit_text(const SessionAudit& audit) {
    Lines lines;
    add_feed_block(lines, audit.feed_items);
    for (const InteractionAudit& interaction : audit.interactions) add_interaction(lines, interaction);
    if (audit.incomplete) lines.add(UNREADABLE_RECORDS_TEXT);
    return lines.joined();
}

std::string json_value_text(const Json& value) {
    return value.is_string() ? value.get<std::string>() : json::dumps(value);
}

std::string fixed_point_text(double value, int digits) {
    char buffer[400];  // the widest double in fixed notation, with room for the decimals
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, digits);
    if (result.ec != std::errc()) return json::float_repr(value);
    return std::string(buffer, result.ptr);
}

QString clock_text(const Timestamp& time) {
    const auto since_midnight =
        std::chrono::floor<std::chrono::seconds>(time - std::chrono::floor<std::chrono::days>(time));
    const std::chrono::hh_mm_ss fields(since_midnight);
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", static_cast<int>(fields.hours().count()),
                  static_cast<int>(fields.minutes().count()), static_cast<int>(fields.seconds().count()));
    return QString::fromLatin1(buffer);
}

std::optional<double> step_duration_seconds(const ExecutionStep& step) {
    if (step.status != StepStatus::COMPLETED || !step.completed_at) return std::nullopt;
    return std::chrono::duration<double>(*step.completed_at - step.started_at).count();
}

QString cut_text(std::string_view utf8, std::size_t max_code_points) {
    if (text::length(utf8) <= max_code_points)
        return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
    return QString::fromStdString(text::slice(utf8, 0, max_code_points)) + QStringLiteral("...");
}

}  // namespace quillora
