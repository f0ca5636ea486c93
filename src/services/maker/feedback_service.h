#pragma once

#include "core/json.h"
#include "services/database/ai_response_repository.h"
#include "services/database/brain_repository.h"
#include "services/database/interaction_repository.h"
#include "services/database/session_repository.h"
#include "services/database/transcript_entry_repository.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

// A rated session sent to the maker as feedback: the packet (SessionPackager)
// and its upload (FeedbackClient). The packet carries the transcript and the
// questions and answers word for word.
namespace quillora {

inline constexpr const char* FEEDBACK_URL_VARIABLE = "QUILLORA_FEEDBACK_URL";
inline constexpr const char* DEFAULT_FEEDBACK_URL = "https://api.quillora.app/api/feedback";
// The post runs on the GUI thread, so it may not wait for long.
inline constexpr std::chrono::seconds FEEDBACK_TIMEOUT{10};

inline constexpr int FEEDBACK_SCHEMA_VERSION = 1;

// Reads one stored session and turns it into the feedback packet. Nothing is
// left out or shortened, and nothing else goes in: no identifiers, names,
// confidences, prompts, steps, file references, token counts or latencies.
class SessionPackager {
public:
    explicit SessionPackager(database::Database& db);

    // {"schema_version", "app_version", "rating", "session": {"duration_seconds",
    // "template_type", "created_at", "ended_at"}, "transcript": [{"speaker",
    // "text", "timestamp"}...], "interactions": [{"query", "query_type",
    // "response", "model_used", "created_at"}...]} in that key order. Only
    // "template_type" is ever null; other missing values are "". Throws
    // KeyError for a session id that matches no stored session.
    Json package(const std::string& session_id, std::int64_t rating);

private:
    database::BrainRepository _brains;
    database::SessionRepository _sessions;
    database::TranscriptEntryRepository _transcripts;
    database::InteractionRepository _interactions;
    database::AIResponseRepository _responses;
};

class FeedbackClient {
public:
    // The endpoint is `server_url` when it is given and not empty, else
    // QUILLORA_FEEDBACK_URL when it is present (even empty), else the maker's.
    explicit FeedbackClient(const std::optional<std::string>& server_url = std::nullopt);

    // Posts the packet as JSON with the maker's key and returns true for a
    // status from 200 to 299. Everything else throws: a failed transfer, an
    // error status, an endpoint that is no address, and a missing key (then
    // nothing is sent). Redirects are not followed.
    bool submit(const Json& package) const;

    const std::string& url() const { return _url; }

private:
    std::string _url;
};

}  // namespace quillora
