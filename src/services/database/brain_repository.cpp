#include "services/database/brain_repository.h"

#include "services/database/repository_support.h"
#include "services/database/row_mapping.h"

namespace quillora::database {

namespace {

constexpr const char* INSERT_BRAIN =
    "INSERT INTO brains (id, name, description, default_model_config_json, "
    "template_type, system_prompt, created_at, updated_at) "
    "VALUES (?, ?, ?, '{}', ?, ?, ?, ?)";
constexpr const char* SELECT_BRAIN = "SELECT * FROM brains WHERE id = ?";
constexpr const char* SELECT_ALL_BRAINS = "SELECT * FROM brains ORDER BY created_at DESC";
constexpr const char* UPDATE_BRAIN =
    "UPDATE brains SET name = ?, description = ?, template_type = ?, "
    "system_prompt = ?, updated_at = ? "
    "WHERE id = ?";

// The brain deletion, in this order, each with the brain id alone.
constexpr const char* CLEAR_SESSION_BRAIN = "UPDATE sessions SET current_brain_id = NULL WHERE current_brain_id = ?";
constexpr const char* CLEAR_DEFAULT_BRAIN =
    "UPDATE user_settings SET default_brain_id = NULL WHERE default_brain_id = ?";
constexpr const char* DELETE_BRAIN_INTERACTIONS = "DELETE FROM interactions WHERE brain_id = ?";
constexpr const char* DELETE_BRAIN = "DELETE FROM brains WHERE id = ?";

}  // namespace

BrainRepository::BrainRepository(Database& db) : db_(db), conn_(db.conn()) {}

Brain BrainRepository::create(const Brain& brain) {
    conn_.run([&](Operation& op) {
        op.execute(INSERT_BRAIN, {brain.id, brain.name, brain.description, brain.template_type, brain.system_prompt,
                                  dt_to_str(brain.created_at), dt_to_str(brain.updated_at)});
    });
    return brain;
}

std::optional<Brain> BrainRepository::get(const std::string& brain_id) {
    return conn_.run([&](Operation& op) -> std::optional<Brain> {
        const std::optional<Row> row = op.execute(SELECT_BRAIN, {brain_id}).fetch_one();
        if (!row) return std::nullopt;
        return row_to_brain(*row);
    });
}

std::vector<Brain> BrainRepository::get_all() {
    return conn_.run(
        [&](Operation& op) { return decode_rows(op.execute(SELECT_ALL_BRAINS).fetch_all(), row_to_brain); });
}

Brain BrainRepository::update(Brain& brain) {
    brain.updated_at = now();
    conn_.run([&](Operation& op) {
        op.execute(UPDATE_BRAIN, {brain.name, brain.description, brain.template_type, brain.system_prompt,
                                  dt_to_str(brain.updated_at), brain.id});
    });
    return brain;
}

bool BrainRepository::delete_(const std::string& brain_id) {
    conn_.run([&](Operation& op) {
        op.execute(CLEAR_SESSION_BRAIN, {brain_id});
        op.execute(CLEAR_DEFAULT_BRAIN, {brain_id});
        op.execute(DELETE_BRAIN_INTERACTIONS, {brain_id});
        op.execute(DELETE_BRAIN, {brain_id});
    });
    return true;
}

}  // namespace quillora::database
