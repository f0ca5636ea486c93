#include "services/database/execution_step_repository.h"

#include "services/database/repository_support.h"
#include "services/database/row_mapping.h"

namespace quillora::database {

namespace {

constexpr const char* INSERT_STEP =
    "INSERT INTO execution_steps (id, interaction_id, step_type, status, "
    "details, started_at, completed_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?)";
constexpr const char* SELECT_INTERACTION_STEPS =
    "SELECT * FROM execution_steps WHERE interaction_id = ? ORDER BY started_at";
constexpr const char* UPDATE_STEP_DETAILS = "UPDATE execution_steps SET details = ? WHERE id = ?";
constexpr const char* COMPLETE_STEP = "UPDATE execution_steps SET status = ?, completed_at = ? WHERE id = ?";

}  // namespace

ExecutionStepRepository::ExecutionStepRepository(Database& db) : db_(db), conn_(db.conn()) {}

ExecutionStep ExecutionStepRepository::create(const ExecutionStep& step) {
    conn_.run([&](Operation& op) {
        op.execute(INSERT_STEP, {step.id, step.interaction_id, to_text(step.step_type), to_text(step.status),
                                 step.details, dt_to_str(step.started_at), dt_to_str(step.completed_at)});
    });
    return step;
}

std::vector<ExecutionStep> ExecutionStepRepository::get_by_interaction(const std::string& interaction_id) {
    return conn_.run([&](Operation& op) {
        return decode_rows(op.execute(SELECT_INTERACTION_STEPS, {interaction_id}).fetch_all(), row_to_step);
    });
}

void ExecutionStepRepository::update_details(const std::string& step_id, const std::string& details) {
    conn_.run([&](Operation& op) { op.execute(UPDATE_STEP_DETAILS, {details, step_id}); });
}

void ExecutionStepRepository::complete(const std::string& step_id, StepStatus status) {
    const std::string completed_at = dt_to_str(now());
    conn_.run([&](Operation& op) { op.execute(COMPLETE_STEP, {to_text(status), completed_at, step_id}); });
}

}  // namespace quillora::database
