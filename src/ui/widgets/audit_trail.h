#pragma once

#include "core/time.h"
#include "models/audit_records.h"
#include "models/records.h"

#include <QString>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quillora::database {
class Database;
}

// What the audit window shows and copies of one session: its stored feed and,
// per question, the interaction with its steps, tool calls and response, read
// in one pass; and the whole of it as plain text for the clipboard.
namespace quillora {

// One question's audit trail as stored.
struct InteractionAudit {
    Interaction interaction;
    std::vector<ExecutionStep> steps;        // earliest start first
    std::optional<AIResponse> response;      // none while running, or when it failed
    std::vector<ToolCallRecord> tool_calls;  // oldest first
};

struct SessionAudit {
    std::vector<ChatFeedItem> feed_items;        // by position
    std::vector<InteractionAudit> interactions;  // oldest first
    // A stored value that does not decode (a damaged row) stopped the reading
    // there; what came before it is kept.
    bool incomplete = false;
};

// One row of the audit window's timeline: a stored feed row or one
// question's audit trail, placed by its creation time.
struct TimelineEvent {
    Timestamp timestamp;
    std::variant<ChatFeedItem, InteractionAudit> record;
};

// A session's timeline read a few events at a time, in the order the audit
// window shows it: feed rows and questions merged by creation time, a feed
// row before a question of the same time, feed rows among themselves in
// position order and questions in the order the store gives them. The feed
// rows and the questions' times are read at construction, each question's
// record with its steps, response and tool calls when its turn comes, so
// the first events come at once however much the session holds. Not for
// use by two threads at once.
class SessionTimelineReader {
public:
    SessionTimelineReader(const std::string& session_id, database::Database& db);

    // Up to `count` more events; none once every event was read.
    std::vector<TimelineEvent> next(std::size_t count);
    bool at_end() const { return _next_feed == _feed.size() && _next_question == _questions.size(); }
    // A damaged stored value stopped the reading of the questions there (or
    // of the whole session, when a feed row is damaged); the events before
    // it and the feed rows still come.
    bool incomplete() const { return _incomplete; }

private:
    database::Database& _db;
    std::vector<ChatFeedItem> _feed;                            // by time, then position
    std::vector<std::pair<std::string, Timestamp>> _questions;  // (interaction id, time), by time
    std::size_t _next_feed = 0;
    std::size_t _next_question = 0;
    bool _incomplete = false;
};

// Shown and copied where a damaged row stopped the reading.
inline constexpr const char* UNREADABLE_RECORDS_TEXT = "Some records of this session could not be read.";

// Reads the session's feed rows, then its interactions with three reads each
// (steps, response, tool calls). Damaged stored values end the reading
// (`incomplete`); engine failures reach the caller.
SessionAudit read_session_audit(const std::string& session_id, database::Database& db);

// The session as the copy button puts it on the clipboard: the feed block
// (every row in position order), then each interaction's head, system
// prompt, tools, messages, steps, tool calls and response blocks, lines
// joined by one line feed. Empty for a session with nothing stored.
std::string session_audit_text(const SessionAudit& audit);

// A stored UTC time as "HH:MM:SS", not converted to local time.
QString clock_text(const Timestamp& time);

// Seconds from start to completion of a completed step; none for a step that
// has not completed (or whose completion time is missing).
std::optional<double> step_duration_seconds(const ExecutionStep& step);

// A stored JSON value where a text wants words: a text as it is, anything
// else in its JSON text form.
std::string json_value_text(const Json& value);

// `value` with exactly `digits` decimals after a point, whatever the locale.
std::string fixed_point_text(double value, int digits);

// The first `max_code_points` characters of the text followed by "...", or
// the whole text when it is no longer than that.
QString cut_text(std::string_view utf8, std::size_t max_code_points);

}  // namespace quillora
