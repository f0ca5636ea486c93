#include "services/database/transcript_entry_repository.h"

#include "services/database/repository_support.h"
#include "services/database/row_mapping.h"

#include <algorithm>

namespace quillora::database {

namespace {

constexpr const char* INSERT_ENTRY =
    "INSERT INTO transcript_entries (id, session_id, speaker, text, confidence, timestamp) "
    "VALUES (?, ?, ?, ?, ?, ?)";
constexpr const char* INSERT_ENTRY_UNLESS_STORED =
    "INSERT INTO transcript_entries (id, session_id, speaker, text, confidence, timestamp) "
    "SELECT ?, ?, ?, ?, ?, ? WHERE NOT EXISTS (SELECT 1 FROM transcript_entries "
    "WHERE session_id = ? AND speaker = ? AND timestamp = ? AND text = ?)";
constexpr const char* SELECT_NEWEST_LINES =
    "SELECT * FROM transcript_entries WHERE session_id = ? ORDER BY timestamp DESC LIMIT ?";
constexpr const char* SELECT_ALL_LINES = "SELECT * FROM transcript_entries WHERE session_id = ? ORDER BY timestamp";

}  // namespace

TranscriptEntryRepository::TranscriptEntryRepository(Database& db) : db_(db), conn_(db.conn()) {}

TranscriptEntry TranscriptEntryRepository::create(const TranscriptEntry& entry) {
    conn_.run([&](Operation& op) {
        op.execute(INSERT_ENTRY, {entry.id, entry.session_id, to_text(entry.speaker), entry.text, entry.confidence,
                                  dt_to_str(entry.timestamp)});
    });
    return entry;
}

bool TranscriptEntryRepository::create_unless_stored(const TranscriptEntry& entry) {
    const std::string speaker(to_text(entry.speaker));
    const std::string timestamp = dt_to_str(entry.timestamp);
    return conn_.run([&](Operation& op) {
        op.execute(INSERT_ENTRY_UNLESS_STORED, {entry.id, entry.session_id, speaker, entry.text, entry.confidence,
                                                timestamp, entry.session_id, speaker, timestamp, entry.text});
        return op.changes() == 1;
    });
}

std::vector<TranscriptEntry> TranscriptEntryRepository::get_by_session(const std::string& session_id,
                                                                       std::optional<std::int64_t> limit) {
    // None and 0 both mean an unlimited read.
    const bool limited = limit.has_value() && *limit != 0;
    return conn_.run([&](Operation& op) {
        if (!limited) return decode_rows(op.execute(SELECT_ALL_LINES, {session_id}).fetch_all(), row_to_entry);
        std::vector<TranscriptEntry> newest_first =
            decode_rows(op.execute(SELECT_NEWEST_LINES, {session_id, *limit}).fetch_all(), row_to_entry);
        std::reverse(newest_first.begin(), newest_first.end());
        return newest_first;
    });
}

std::vector<TranscriptEntry> TranscriptEntryRepository::get_recent(const std::string& session_id,
                                                                   std::int64_t max_lines) {
    return get_by_session(session_id, max_lines);
}

}  // namespace quillora::database
