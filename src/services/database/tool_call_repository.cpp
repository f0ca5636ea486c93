#include "services/database/tool_call_repository.h"

#include "core/json.h"
#include "services/database/repository_support.h"
#include "services/database/row_mapping.h"

namespace quillora::database {

namespace {

constexpr const char* INSERT_TOOL_CALL =
    "INSERT INTO tool_calls (id, interaction_id, call_id, tool_name, "
    "arguments_json, result, duration_ms, created_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* SELECT_INTERACTION_TOOL_CALLS =
    "SELECT * FROM tool_calls WHERE interaction_id = ? ORDER BY created_at";

}  // namespace

ToolCallRepository::ToolCallRepository(Database& db) : db_(db), conn_(db.conn()) {}

ToolCallRecord ToolCallRepository::create(const ToolCallRecord& record) {
    const std::string arguments = json::dumps(record.arguments);
    conn_.run([&](Operation& op) {
        op.execute(INSERT_TOOL_CALL, {record.id, record.interaction_id, record.call_id, record.tool_name, arguments,
                                      record.result, record.duration_ms, dt_to_str(record.created_at)});
    });
    return record;
}

std::vector<ToolCallRecord> ToolCallRepository::get_by_interaction(const std::string& interaction_id) {
    return conn_.run([&](Operation& op) {
        return decode_rows(op.execute(SELECT_INTERACTION_TOOL_CALLS, {interaction_id}).fetch_all(), row_to_record);
    });
}

}  // namespace quillora::database
