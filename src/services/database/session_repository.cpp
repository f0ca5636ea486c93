#include "services/database/session_repository.h"

#include "services/database/repository_support.h"
#include "services/database/row_mapping.h"

namespace quillora::database {

namespace {

constexpr const char* INSERT_SESSION =
    "INSERT INTO sessions (id, name, audio_input_device, audio_output_device, "
    "is_live, current_brain_id, rating, created_at, ended_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* SELECT_SESSION = "SELECT * FROM sessions WHERE id = ?";
constexpr const char* SELECT_RECENT = "SELECT * FROM sessions ORDER BY created_at DESC LIMIT ?";
constexpr const char* SELECT_LIVE = "SELECT * FROM sessions WHERE is_live = 1 LIMIT 1";
constexpr const char* UPDATE_SESSION =
    "UPDATE sessions SET name = ?, is_live = ?, current_brain_id = ?, ended_at = ? "
    "WHERE id = ?";
constexpr const char* END_SESSION = "UPDATE sessions SET is_live = 0, ended_at = ? WHERE id = ?";
constexpr const char* SELECT_RECENT_FOR_BRAIN =
    "SELECT * FROM sessions WHERE current_brain_id = ? ORDER BY created_at DESC LIMIT ?";
constexpr const char* DELETE_SESSION = "DELETE FROM sessions WHERE id = ?";
constexpr const char* SET_RATING = "UPDATE sessions SET rating = ? WHERE id = ?";

}  // namespace

SessionRepository::SessionRepository(Database& db) : db_(db), conn_(db.conn()) {}

Session SessionRepository::create(const Session& session) {
    conn_.run([&](Operation& op) {
        op.execute(INSERT_SESSION, {session.id, session.name, session.audio_input_device, session.audio_output_device,
                                    session.is_live, session.current_brain_id, session.rating,
                                    dt_to_str(session.created_at), dt_to_str(session.ended_at)});
    });
    return session;
}

std::optional<Session> SessionRepository::get(const std::string& session_id) {
    return conn_.run([&](Operation& op) -> std::optional<Session> {
        const std::optional<Row> row = op.execute(SELECT_SESSION, {session_id}).fetch_one();
        if (!row) return std::nullopt;
        return row_to_session(*row);
    });
}

std::vector<Session> SessionRepository::get_recent(std::int64_t limit) {
    return conn_.run(
        [&](Operation& op) { return decode_rows(op.execute(SELECT_RECENT, {limit}).fetch_all(), row_to_session); });
}

std::optional<Session> SessionRepository::get_live() {
    return conn_.run([&](Operation& op) -> std::optional<Session> {
        const std::optional<Row> row = op.execute(SELECT_LIVE).fetch_one();
        if (!row) return std::nullopt;
        return row_to_session(*row);
    });
}

Session SessionRepository::update(const Session& session) {
    conn_.run([&](Operation& op) {
        op.execute(UPDATE_SESSION,
                   {session.name, session.is_live, session.current_brain_id, dt_to_str(session.ended_at), session.id});
    });
    return session;
}

void SessionRepository::end_session(const std::string& session_id) {
    const std::string ended_at = dt_to_str(now());
    conn_.run([&](Operation& op) { op.execute(END_SESSION, {ended_at, session_id}); });
}

std::vector<Session> SessionRepository::get_recent_for_brain(const std::optional<std::string>& brain_id,
                                                             std::int64_t limit) {
    return conn_.run([&](Operation& op) {
        return decode_rows(op.execute(SELECT_RECENT_FOR_BRAIN, {brain_id, limit}).fetch_all(), row_to_session);
    });
}

std::vector<Session> SessionRepository::get_recent_with_feed_for_brain(
    const std::optional<std::string>& brain_id, const std::optional<std::string>& exclude_session_id,
    std::int64_t limit) {
    return conn_.run([&](Operation& op) {
        return decode_rows(op.execute(RECENT_WITH_FEED_FOR_BRAIN, {brain_id, exclude_session_id, limit}).fetch_all(),
                           row_to_session);
    });
}

bool SessionRepository::delete_(const std::string& session_id) {
    conn_.run([&](Operation& op) { op.execute(DELETE_SESSION, {session_id}); });
    return true;
}

void SessionRepository::set_rating(const std::string& session_id, std::int64_t rating) {
    conn_.run([&](Operation& op) { op.execute(SET_RATING, {rating, session_id}); });
}

}  // namespace quillora::database
