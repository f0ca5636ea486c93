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
    // The statement of get_recent_with_feed_for_brain (brain, left-out
    // session, limit). It walks the brain's sessions newest first through
    // their index by brain and creation time and stops at the limit, probing
    // each session's feed for one row.
    static constexpr const char* RECENT_WITH_FEED_FOR_BRAIN =
        "SELECT * FROM sessions WHERE current_brain_id = ? AND id IS NOT ? "
        "AND EXISTS (SELECT 1 FROM chat_feed_items WHERE chat_feed_items.session_id = sessions.id) "
        "ORDER BY created_at DESC LIMIT ?";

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
    // The brain's most recently created sessions that have at least one
    // stored feed row, newest first, leaving out `exclude_session_id`: the
    // filters come before the limit, so idle sessions (every start of the
    // program stores one) never push a recorded one off the list.
    std::vector<Session> get_recent_with_feed_for_brain(const std::optional<std::string>& brain_id,
                                                        const std::optional<std::string>& exclude_session_id,
                                                        std::int64_t limit);
    // Deletes only the session row: its lines, feed and interactions stay. Always true.
    bool delete_(const std::string& session_id);
    void set_rating(const std::string& session_id, std::int64_t rating);

private:
    Database& db_;
    Connection& conn_;
};

}  // namespace quillora::database
