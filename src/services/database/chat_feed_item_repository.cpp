#include "services/database/chat_feed_item_repository.h"

#include "services/database/repository_support.h"
#include "services/database/row_mapping.h"

namespace quillora::database {

namespace {

constexpr const char* INSERT_ITEM =
    "INSERT INTO chat_feed_items (id, session_id, item_type, content, "
    "position, thread_id, created_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?)";
constexpr const char* SELECT_SESSION_ITEMS = "SELECT * FROM chat_feed_items WHERE session_id = ? ORDER BY position";
constexpr const char* UPDATE_ITEM_CONTENT = "UPDATE chat_feed_items SET content = ? WHERE id = ?";
constexpr const char* SELECT_MAX_POSITION = "SELECT MAX(position) FROM chat_feed_items WHERE session_id = ?";
// The list statements: head, one "?" per session id, tail. Both read the
// feed's indexes only: one entry per session for the presence of rows, and
// only the question entries (by session and type) for the counts, so a list
// of long sessions costs what its question rows cost, not its transcripts.
constexpr const char* SESSIONS_WITH_ITEMS_HEAD = "WITH listed(id) AS (VALUES (";
constexpr const char* SESSIONS_WITH_ITEMS_SEPARATOR = "), (";
constexpr const char* SESSIONS_WITH_ITEMS_TAIL =
    ")) SELECT id FROM listed WHERE EXISTS (SELECT 1 FROM chat_feed_items WHERE session_id = listed.id)";
constexpr const char* QUESTION_COUNTS_HEAD = "SELECT session_id, COUNT(*) FROM chat_feed_items WHERE session_id IN (";
constexpr const char* QUESTION_COUNTS_TAIL = ") AND item_type = 'question' GROUP BY session_id";

// "?), (?), (?" for three ids: one row of the VALUES list per id.
std::string value_rows(std::size_t count) {
    std::string rows;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) rows += SESSIONS_WITH_ITEMS_SEPARATOR;
        rows += "?";
    }
    return rows;
}

}  // namespace

ChatFeedItemRepository::ChatFeedItemRepository(Database& db) : db_(db), conn_(db.conn()) {}

ChatFeedItem ChatFeedItemRepository::create(const ChatFeedItem& item) {
    conn_.run([&](Operation& op) {
        op.execute(INSERT_ITEM, {item.id, item.session_id, to_text(item.item_type), item.content, item.position,
                                 item.thread_id, dt_to_str(item.created_at)});
    });
    return item;
}

std::vector<ChatFeedItem> ChatFeedItemRepository::get_by_session(const std::string& session_id) {
    return conn_.run([&](Operation& op) {
        return decode_rows(op.execute(SELECT_SESSION_ITEMS, {session_id}).fetch_all(), row_to_item);
    });
}

void ChatFeedItemRepository::update_content(const std::string& item_id, const std::string& content) {
    conn_.run([&](Operation& op) { op.execute(UPDATE_ITEM_CONTENT, {content, item_id}); });
}

std::int64_t ChatFeedItemRepository::get_next_position(const std::string& session_id) {
    const Value highest =
        conn_.run([&](Operation& op) { return (*op.execute(SELECT_MAX_POSITION, {session_id}).fetch_one())[0]; });
    if (highest.is_null()) return 0;
    return highest.as_integer() + 1;
}

std::string ChatFeedItemRepository::sessions_with_items_statement(std::size_t ids) {
    return SESSIONS_WITH_ITEMS_HEAD + value_rows(ids) + SESSIONS_WITH_ITEMS_TAIL;
}

std::string ChatFeedItemRepository::question_counts_statement(std::size_t ids) {
    return QUESTION_COUNTS_HEAD + placeholder_list(ids) + QUESTION_COUNTS_TAIL;
}

std::set<std::string> ChatFeedItemRepository::get_session_ids_with_items(const std::vector<std::string>& session_ids) {
    if (session_ids.empty()) return {};
    const std::string sql = sessions_with_items_statement(session_ids.size());
    const std::vector<Row> rows =
        conn_.run([&](Operation& op) { return op.execute(sql, id_values(session_ids)).fetch_all(); });
    std::set<std::string> with_items;
    for (const Row& row : rows) with_items.insert(row[0].as_text());
    return with_items;
}

std::map<std::string, std::int64_t> ChatFeedItemRepository::get_question_counts(
    const std::vector<std::string>& session_ids) {
    if (session_ids.empty()) return {};
    const std::string sql = question_counts_statement(session_ids.size());
    const std::vector<Row> rows =
        conn_.run([&](Operation& op) { return op.execute(sql, id_values(session_ids)).fetch_all(); });
    std::map<std::string, std::int64_t> counts;
    for (const Row& row : rows) counts[row[0].as_text()] = row[1].as_integer();
    return counts;
}

}  // namespace quillora::database
