#include "services/database/interaction_repository.h"

#include "core/json.h"
#include "services/database/repository_support.h"
#include "services/database/row_mapping.h"

namespace quillora::database {

namespace {

constexpr const char* INSERT_INTERACTION =
    "INSERT INTO interactions (id, session_id, brain_id, question_id, "
    "query_type, query_text, transcript_snapshot_json, "
    "artifacts_used_json, system_prompt, tools_json, "
    "messages_json, created_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* SELECT_INTERACTION = "SELECT * FROM interactions WHERE id = ?";
constexpr const char* SELECT_SESSION_INTERACTIONS =
    "SELECT * FROM interactions WHERE session_id = ? ORDER BY created_at";
// The order of SELECT_SESSION_INTERACTIONS: the same index by session and time.
constexpr const char* SELECT_SESSION_INTERACTION_TIMES =
    "SELECT id, created_at FROM interactions WHERE session_id = ? ORDER BY created_at";
constexpr const char* UPDATE_INTERACTION =
    "UPDATE interactions SET "
    "transcript_snapshot_json = ?, "
    "artifacts_used_json = ?, "
    "system_prompt = ?, "
    "tools_json = ?, "
    "messages_json = ? "
    "WHERE id = ?";

// The five columns that both the insert and the update write, as JSON texts
// made before any statement runs.
struct ListColumns {
    std::string transcript_snapshot;
    std::string resources_used;
    std::optional<std::string> tools;
    std::optional<std::string> messages;
};

std::optional<std::string> optional_list_text(const std::optional<std::vector<Json>>& items) {
    if (!items) return std::nullopt;
    return json::dumps(json_array(*items));
}

ListColumns list_columns(const Interaction& interaction) {
    return ListColumns{
        .transcript_snapshot = json::dumps(json_array(interaction.transcript_snapshot)),
        .resources_used = json::dumps(json_array(interaction.resources_used)),
        .tools = optional_list_text(interaction.tools),
        .messages = optional_list_text(interaction.messages),
    };
}

}  // namespace

InteractionRepository::InteractionRepository(Database& db) : db_(db), conn_(db.conn()) {}

Interaction InteractionRepository::create(const Interaction& interaction) {
    const ListColumns lists = list_columns(interaction);
    conn_.run([&](Operation& op) {
        op.execute(
            INSERT_INTERACTION,
            {interaction.id, interaction.session_id, interaction.brain_id, interaction.question_id,
             to_text(interaction.query_type), interaction.query_text, lists.transcript_snapshot, lists.resources_used,
             interaction.system_prompt, lists.tools, lists.messages, dt_to_str(interaction.created_at)});
    });
    return interaction;
}

std::optional<Interaction> InteractionRepository::get(const std::string& interaction_id) {
    return conn_.run([&](Operation& op) -> std::optional<Interaction> {
        const std::optional<Row> row = op.execute(SELECT_INTERACTION, {interaction_id}).fetch_one();
        if (!row) return std::nullopt;
        return row_to_interaction(*row);
    });
}

std::vector<Interaction> InteractionRepository::get_by_session(const std::string& session_id) {
    return conn_.run([&](Operation& op) {
        return decode_rows(op.execute(SELECT_SESSION_INTERACTIONS, {session_id}).fetch_all(), row_to_interaction);
    });
}

std::vector<std::pair<std::string, Timestamp>> InteractionRepository::get_times_by_session(
    const std::string& session_id) {
    return conn_.run([&](Operation& op) {
        return decode_rows(op.execute(SELECT_SESSION_INTERACTION_TIMES, {session_id}).fetch_all(),
                           [](const Row& row) { return std::pair(row[0].as_text(), read::time(row[1])); });
    });
}

Interaction InteractionRepository::update(const Interaction& interaction) {
    const ListColumns lists = list_columns(interaction);
    conn_.run([&](Operation& op) {
        op.execute(UPDATE_INTERACTION, {lists.transcript_snapshot, lists.resources_used, interaction.system_prompt,
                                        lists.tools, lists.messages, interaction.id});
    });
    return interaction;
}

}  // namespace quillora::database
