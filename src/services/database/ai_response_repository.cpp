#include "services/database/ai_response_repository.h"

#include "core/json.h"
#include "services/database/repository_support.h"
#include "services/database/row_mapping.h"

namespace quillora::database {

namespace {

constexpr const char* INSERT_RESPONSE =
    "INSERT INTO ai_responses (id, interaction_id, text, file_references_json, "
    "model_used, tokens_input, tokens_output, "
    "latency_ms, created_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* SELECT_INTERACTION_RESPONSE = "SELECT * FROM ai_responses WHERE interaction_id = ?";
constexpr const char* UPDATE_RESPONSE_TEXT = "UPDATE ai_responses SET text = ? WHERE id = ?";

std::string file_references_text(const std::vector<FileReference>& references) {
    Json maps = Json::array();
    for (const FileReference& reference : references) maps.push_back(reference.to_dict());
    return json::dumps(maps);
}

}  // namespace

AIResponseRepository::AIResponseRepository(Database& db) : db_(db), conn_(db.conn()) {}

AIResponse AIResponseRepository::create(const AIResponse& response) {
    const std::string references = file_references_text(response.file_references);
    conn_.run([&](Operation& op) {
        op.execute(INSERT_RESPONSE, {response.id, response.interaction_id, response.text, references,
                                     response.model_used, response.tokens_input, response.tokens_output,
                                     response.latency_ms, dt_to_str(response.created_at)});
    });
    return response;
}

std::optional<AIResponse> AIResponseRepository::get_by_interaction(const std::string& interaction_id) {
    return conn_.run([&](Operation& op) -> std::optional<AIResponse> {
        const std::optional<Row> row = op.execute(SELECT_INTERACTION_RESPONSE, {interaction_id}).fetch_one();
        if (!row) return std::nullopt;
        return row_to_response(*row);
    });
}

void AIResponseRepository::update_text(const std::string& response_id, const std::string& text) {
    conn_.run([&](Operation& op) { op.execute(UPDATE_RESPONSE_TEXT, {text, response_id}); });
}

}  // namespace quillora::database
