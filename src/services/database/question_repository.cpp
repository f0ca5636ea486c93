#include "services/database/question_repository.h"

#include "services/database/repository_support.h"
#include "services/database/row_mapping.h"

namespace quillora::database {

namespace {

constexpr const char* INSERT_QUESTION =
    "INSERT INTO questions (id, brain_id, text, position, "
    "model_config_override_json, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, NULL, ?, ?)";
constexpr const char* SELECT_QUESTION = "SELECT * FROM questions WHERE id = ?";
constexpr const char* SELECT_BRAIN_QUESTIONS = "SELECT * FROM questions WHERE brain_id = ? ORDER BY position";
constexpr const char* UPDATE_QUESTION =
    "UPDATE questions SET text = ?, position = ?, updated_at = ? "
    "WHERE id = ?";
constexpr const char* DELETE_QUESTION = "DELETE FROM questions WHERE id = ?";

}  // namespace

QuestionRepository::QuestionRepository(Database& db) : db_(db), conn_(db.conn()) {}

Question QuestionRepository::create(const Question& question) {
    conn_.run([&](Operation& op) {
        op.execute(INSERT_QUESTION, {question.id, question.brain_id, question.text, question.position,
                                     dt_to_str(question.created_at), dt_to_str(question.updated_at)});
    });
    return question;
}

std::optional<Question> QuestionRepository::get(const std::string& question_id) {
    return conn_.run([&](Operation& op) -> std::optional<Question> {
        const std::optional<Row> row = op.execute(SELECT_QUESTION, {question_id}).fetch_one();
        if (!row) return std::nullopt;
        return row_to_question(*row);
    });
}

std::vector<Question> QuestionRepository::get_by_brain(const std::string& brain_id) {
    return conn_.run([&](Operation& op) {
        return decode_rows(op.execute(SELECT_BRAIN_QUESTIONS, {brain_id}).fetch_all(), row_to_question);
    });
}

Question QuestionRepository::update(Question& question) {
    question.updated_at = now();
    conn_.run([&](Operation& op) {
        op.execute(UPDATE_QUESTION, {question.text, question.position, dt_to_str(question.updated_at), question.id});
    });
    return question;
}

bool QuestionRepository::delete_(const std::string& question_id) {
    conn_.run([&](Operation& op) { op.execute(DELETE_QUESTION, {question_id}); });
    return true;
}

}  // namespace quillora::database
