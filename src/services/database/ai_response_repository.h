#pragma once

#include "models/audit_records.h"
#include "services/database/database.h"

#include <optional>
#include <string>

namespace quillora::database {

// The `ai_responses` table: the answer of each interaction, with its cited
// files stored as a JSON list of their maps ("[]" when there are none).
class AIResponseRepository {
public:
    explicit AIResponseRepository(Database& db);

    // Stores the response as it is and returns it unchanged.
    AIResponse create(const AIResponse& response);
    // The interaction's response, or none; one of them when there are several.
    std::optional<AIResponse> get_by_interaction(const std::string& interaction_id);
    void update_text(const std::string& response_id, const std::string& text);

private:
    Database& db_;
    Connection& conn_;
};

}  // namespace quillora::database
