#pragma once

#include "models/records.h"
#include "services/database/database.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillora::database {

// The `sessions` table: one row per listening session, idle or recorded.
// Every operation is one statement; every write commits before it returns.
class SessionRepository {
public:
    static constexpr std::int64_t DEFAULT_RECENT_LIMIT = 20;

    explicit SessionRepository(Database& db);

    // Stores the session as it is and returns it unchanged.
    Session create(const Session& session);
    std::optional<Session> get(const std::string& session_id);
    // Newest created first.
    std::vector<Session> get_recent(std::int64_t limit = DEFAULT_RECENT_LIMIT);
    // A session stored as live, or none; which one when several are live is not fixed.
    std::optional<Session> get_live();
    // Writes name, liveness, current brain and end time; the devices, the
    // rating and the creation time keep what `create` stored.
    Session update(const Session& session);
    // Marks the session not live and ended now (overwriting an earlier end).
    void end_session(const std::string& session_id);
    // The brain's sessions, newest created first; none as the brain matches nothing.
    std::vector<Session> get_recent_for_brain(const std::optional<std::string>& brain_id,
                                              std::int64_t limit = DEFAULT_RECENT_LIMIT);
    // Deletes only the session row: its lines, feed and interactions stay. Always true.
    bool delete_(const std::string& session_id);
    void set_rating(const std::string& session_id, std::int64_t rating);

private:
    Database& db_;
    Connection& conn_;
};

}  // namespace quillora::database
