#pragma once

#include "models/audit_records.h"
#include "models/enums.h"
#include "services/database/database.h"

#include <string>
#include <vector>

namespace quillora::database {

// The `execution_steps` table: the steps of each interaction as they start
// and complete.
class ExecutionStepRepository {
public:
    explicit ExecutionStepRepository(Database& db);

    // Stores the step as it is and returns it unchanged.
    ExecutionStep create(const ExecutionStep& step);
    // The interaction's steps, earliest start first.
    std::vector<ExecutionStep> get_by_interaction(const std::string& interaction_id);
    // Stores `details` as plain text.
    void update_details(const std::string& step_id, const std::string& details);
    // Sets the status and the completion time (now, also on a second call).
    void complete(const std::string& step_id, StepStatus status = StepStatus::COMPLETED);

private:
    Database& db_;
    Connection& conn_;
};

}  // namespace quillora::database
