#include "services/maker/feedback_service.h"

#include "core/error.h"
#include "services/http/http_client.h"
#include "services/maker/maker_api_key.h"
#include "services/updater.h"

#include "core/time.h"
#include "models/enums.h"

#include <cstdlib>

namespace quillora {

namespace {

std::string feedback_endpoint(const std::optional<std::string>& server_url) {
    if (server_url && !server_url->empty()) return *server_url;
    const char* variable = std::getenv(FEEDBACK_URL_VARIABLE);
    return variable != nullptr ? std::string(variable) : std::string(DEFAULT_FEEDBACK_URL);
}

// Whole seconds, cut toward zero; 0 while the session has not ended or when
// it has no creation time.
std::int64_t duration_seconds(const Session& session) {
    if (!session.ended_at || !session.created_at) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(*session.ended_at - *session.created_at).count();
}

Json template_type_of(const std::optional<Brain>& brain) {
    if (!brain || !brain->template_type) return nullptr;
    return *brain->template_type;
}

Json transcript_element(const TranscriptEntry& entry) {
    Json element = Json::object();
    element["speaker"] = std::string(to_text(entry.speaker));
    element["text"] = entry.text;
    element["timestamp"] = dt_to_str(entry.timestamp);
    return element;
}

Json interaction_element(const Interaction& interaction, const std::optional<AIResponse>& response) {
    Json element = Json::object();
    element["query"] = interaction.query_text;
    element["query_type"] = std::string(to_text(interaction.query_type));
    element["response"] = response ? response->text : std::string();
    element["model_used"] = response ? response->model_used : std::string();
    element["created_at"] = dt_to_str(interaction.created_at);
    return element;
}

}  // namespace

SessionPackager::SessionPackager(database::Database& db)
    : _brains(db), _sessions(db), _transcripts(db), _interactions(db), _responses(db) {}

Json SessionPackager::package(const std::string& session_id, std::int64_t rating) {
    const std::optional<Session> session = _sessions.get(session_id);
    const std::vector<TranscriptEntry> entries = _transcripts.get_by_session(session_id);
    const std::vector<Interaction> interactions = _interactions.get_by_session(session_id);
    if (!session) throw KeyError("no stored session to package for feedback");

    std::optional<Brain> brain;
    if (session->current_brain_id && !session->current_brain_id->empty()) {
        brain = _brains.get(*session->current_brain_id);
    }
    Json asked = Json::array();
    for (const Interaction& interaction : interactions) {
        asked.push_back(interaction_element(interaction, _responses.get_by_interaction(interaction.id)));
    }

    Json summary = Json::object();
    summary["duration_seconds"] = duration_seconds(*session);
    summary["template_type"] = template_type_of(brain);
    summary["created_at"] = session->created_at ? dt_to_str(*session->created_at) : std::string();
    summary["ended_at"] = session->ended_at ? dt_to_str(*session->ended_at) : std::string();

    Json transcript = Json::array();
    for (const TranscriptEntry& entry : entries) transcript.push_back(transcript_element(entry));

    Json packet = Json::object();
    packet["schema_version"] = FEEDBACK_SCHEMA_VERSION;
    packet["app_version"] = get_version();
    packet["rating"] = rating;
    packet["session"] = std::move(summary);
    packet["transcript"] = std::move(transcript);
    packet["interactions"] = std::move(asked);
    return packet;
}

FeedbackClient::FeedbackClient(const std::optional<std::string>& server_url) : _url(feedback_endpoint(server_url)) {}

bool FeedbackClient::submit(const Json& package) const {
    const std::string& key = maker_api_key::get();
    // The packet holds the user's conversation: it goes nowhere without a key.
    if (key.empty()) throw Error("no key is configured for the feedback endpoint");
    const int status = http::post(_url, json::dumps(package),
                                  {{"Content-Type", "application/json"}, {"X-API-Key", key}}, FEEDBACK_TIMEOUT);
    return status >= 200 && status < 300;
}

}  // namespace quillora
