#pragma once

#include "models/audit_records.h"
#include "services/database/database.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillora::database {

// The `interactions` table: one row per question asked. Lists and maps are
// stored as JSON text (non-ASCII escaped); a list column is NULL only when
// its value is none, so an empty list is stored as "[]".
class InteractionRepository {
public:
    explicit InteractionRepository(Database& db);

    // Stores the interaction as it is and returns it unchanged.
    Interaction create(const Interaction& interaction);
    std::optional<Interaction> get(const std::string& interaction_id);
    // The session's interactions, oldest first.
    std::vector<Interaction> get_by_session(const std::string& session_id);
    // The ids and creation times of the session's interactions in the order
    // of get_by_session, without their stored prompts and messages (which
    // grow with the session): for a reader that takes each one in turn.
    std::vector<std::pair<std::string, Timestamp>> get_times_by_session(const std::string& session_id);
    // Rewrites the transcript snapshot, the resources used, the system
    // prompt, the tools and the messages; the rest keeps what `create` stored.
    Interaction update(const Interaction& interaction);

private:
    Database& db_;
    Connection& conn_;
};

}  // namespace quillora::database
