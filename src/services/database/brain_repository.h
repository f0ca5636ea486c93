#pragma once

#include "models/records.h"
#include "services/database/database.h"

#include <optional>
#include <string>
#include <vector>

namespace quillora::database {

// The `brains` table. Every operation is one statement (a deletion four)
// and every write commits once before it returns.
class BrainRepository {
public:
    explicit BrainRepository(Database& db);

    // Stores the brain as it is and returns it unchanged.
    Brain create(const Brain& brain);
    std::optional<Brain> get(const std::string& brain_id);
    // Newest created first.
    std::vector<Brain> get_all();
    // Sets `brain.updated_at` to now (before the statement runs, so a failed
    // update still leaves the new time on the caller's record), writes every
    // field but the creation time, and returns the updated record.
    Brain update(Brain& brain);
    // One operation: sessions and the settings row lose their reference to
    // the brain, its interactions go, then the brain row. Its questions,
    // links, resources and the interactions' responses, steps and tool calls
    // stay. Always true.
    bool delete_(const std::string& brain_id);

private:
    Database& db_;
    Connection& conn_;
};

}  // namespace quillora::database
