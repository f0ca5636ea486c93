#pragma once

#include "models/audit_records.h"
#include "services/database/database.h"

#include <string>
#include <vector>

namespace quillora::database {

// The `tool_calls` table: one row per tool call the model made, written
// once after the tool has run.
class ToolCallRepository {
public:
    explicit ToolCallRepository(Database& db);

    // Stores the call (its arguments as JSON text) and returns it unchanged.
    ToolCallRecord create(const ToolCallRecord& record);
    // The interaction's tool calls, oldest first.
    std::vector<ToolCallRecord> get_by_interaction(const std::string& interaction_id);

private:
    Database& db_;
    Connection& conn_;
};

}  // namespace quillora::database
