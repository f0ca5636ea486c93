#pragma once

#include "models/records.h"
#include "services/database/database.h"

#include <optional>
#include <string>
#include <vector>

namespace quillora::database {

// The `questions` table: the preset questions of each brain.
class QuestionRepository {
public:
    explicit QuestionRepository(Database& db);

    // Stores the question as it is and returns it unchanged.
    Question create(const Question& question);
    std::optional<Question> get(const std::string& question_id);
    // The brain's questions by ascending position.
    std::vector<Question> get_by_brain(const std::string& brain_id);
    // Sets `question.updated_at` to now, writes text, position and that time
    // (not the brain or the creation time) and returns the updated record.
    Question update(Question& question);
    // Always true.
    bool delete_(const std::string& question_id);

private:
    Database& db_;
    Connection& conn_;
};

}  // namespace quillora::database
