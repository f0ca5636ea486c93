#pragma once

#include "models/records.h"
#include "services/database/database.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace quillora::database {

// The `chat_feed_items` table: the stored feed of every session, ordered by
// a position per session that the caller takes from get_next_position.
class ChatFeedItemRepository {
public:
    explicit ChatFeedItemRepository(Database& db);

    // Stores the item as it is and returns it unchanged.
    ChatFeedItem create(const ChatFeedItem& item);
    // The session's items by ascending position.
    std::vector<ChatFeedItem> get_by_session(const std::string& session_id);
    void update_content(const std::string& item_id, const std::string& content);
    // One past the session's highest position; 0 for a session without items.
    std::int64_t get_next_position(const std::string& session_id);
    // Those of the sessions that have at least one item. An empty list runs no statement.
    std::set<std::string> get_session_ids_with_items(const std::vector<std::string>& session_ids);
    // The number of question items of each listed session that has any; a
    // session without one is absent. An empty list runs no statement.
    std::map<std::string, std::int64_t> get_question_counts(const std::vector<std::string>& session_ids);

    // The statements of the two list reads for `ids` session ids, for a
    // look at their query plans.
    static std::string sessions_with_items_statement(std::size_t ids);
    static std::string question_counts_statement(std::size_t ids);

private:
    Database& db_;
    Connection& conn_;
};

}  // namespace quillora::database
