#pragma once

#include "models/records.h"
#include "services/database/database.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillora::database {

// The `transcript_entries` table: the final transcript lines of every
// session. Lines are only ever added; each is committed as it arrives.
class TranscriptEntryRepository {
public:
    static constexpr std::int64_t DEFAULT_RECENT_LINES = 10;

    explicit TranscriptEntryRepository(Database& db);

    // Stores the line as it is and returns it unchanged.
    TranscriptEntry create(const TranscriptEntry& entry);
    // Stores the line unless the session already holds one of the same
    // speaker, time stamp and text (whatever its id); true when it was stored.
    // Lines transcribed again from a recording come back this way.
    bool create_unless_stored(const TranscriptEntry& entry);
    // The session's lines, oldest first. With a limit (present and not 0),
    // only the newest `limit` lines, still oldest first; a negative limit
    // limits nothing.
    std::vector<TranscriptEntry> get_by_session(const std::string& session_id,
                                                std::optional<std::int64_t> limit = std::nullopt);
    // get_by_session with `max_lines` as its limit.
    std::vector<TranscriptEntry> get_recent(const std::string& session_id,
                                            std::int64_t max_lines = DEFAULT_RECENT_LINES);

private:
    Database& db_;
    Connection& conn_;
};

}  // namespace quillora::database
