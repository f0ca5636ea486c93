#pragma once

#include "services/database/vector_scan.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// libSQL's vector functions, built on SQLite for the one connection:
//
//   vector32(text | blob)       the little-endian float32 blob of "[1, 0.5]" (a blob passes
//                               through); every element must be a finite float
//   vector_distance_cos(a, b)   1 - cosine similarity; NULL when a vector is zero;
//                               an error for vectors of different widths
//   libsql_vector_idx(col, ...) the expression of a vector index:
//                               CREATE INDEX i ON t (libsql_vector_idx(col))
//   vector_top_k(index, q, k)   table-valued: column `id` yields the rowids of the k rows
//                               nearest to q by cosine distance, nearest first
//
// The search is exact. Its candidates come from a compact in-memory form of
// the indexed vectors (VectorIndex), loaded group by group when a search
// first needs it and kept equal to the table: every row change on the
// connection is noted by the engine's pre-update hook, and the noted rows
// are read again before the next search; a commit or rollback makes the rows
// of its transaction final. A change of the schema (a new or dropped index,
// VACUUM) or a commit by another connection loads the index again. The exact
// distances of the candidates are read from the table. Rows whose distance
// is undefined (a zero vector) are never returned. The repositories search
// the same index through `scan`, and run the scan it gives after their
// operation has ended. A group that no search has needed for
// `release_after` is dropped from memory.
//
// The object owns the connection's pre-update, commit and rollback hooks. It
// is used only by the thread that holds the connection's turn (the
// connection's lock); its own thread, which drops the unused groups, takes a
// turn for that. It must be destroyed before the connection is closed.
namespace quillora::database {

class VectorIndex;

class VectorFunctions {
public:
    using Clock = std::chrono::steady_clock;
    // Runs its argument within a turn on the connection: at once when the
    // calling thread has it, otherwise once it has waited for it.
    using TurnTaker = std::function<void(const std::function<void()>&)>;

    // Long enough that the questions of one conversation find their brain's
    // folders loaded.
    static constexpr std::chrono::milliseconds RELEASE_AFTER = std::chrono::minutes(10);

    // Without `take_turn`, every use is the caller's to serialise, scans
    // included, and nothing is dropped but by release_unused.
    explicit VectorFunctions(sqlite3* db, TurnTaker take_turn = {},
                             std::chrono::milliseconds release_after = RELEASE_AFTER);
    ~VectorFunctions();
    VectorFunctions(const VectorFunctions&) = delete;
    VectorFunctions& operator=(const VectorFunctions&) = delete;

    // The vector index of that name, brought up to date; with a group
    // column, one that groups its rows by that column. Throws Error when
    // there is no such vector index.
    VectorIndex& index(const std::string& name, const std::optional<std::string>& group_column = std::nullopt);

    // A scan of the index for `query`, its arguments checked as
    // vector_top_k checks its own; throws Error (ValueError for a bad
    // argument).
    VectorScan scan(const VectorQuery& query);
    // The k nearest rows as vector_top_k yields them.
    std::vector<vectors::Neighbour> top_k(const std::string& index_name, std::vector<float> query, std::size_t k);

    void note_row_change(sqlite3* db, const char* schema, const char* table, std::int64_t rowid, bool old_row);
    void note_transaction_end(bool committed);

    // Runs `work` within a turn, in a read transaction when no transaction
    // is open: how a scan reads the table.
    void reading(const std::function<void()>& work);
    // Drops every index when the schema changed or another connection
    // committed since the last look.
    void forget_indexes_if_file_changed();

    // Drops what no search has needed for `release_after`. Within a turn.
    void release_unused();
    // How many rows, and about how many bytes, the loaded groups of every
    // index hold. Within a turn.
    std::size_t loaded_rows() const;
    std::size_t resident_bytes() const;

private:
    VectorScan scan_index(VectorIndex& index, std::vector<float> query, std::size_t k,
                          const std::vector<std::string>* kept_groups);
    void schedule_release();
    void release_while_open();
    std::int64_t pragma_value(sqlite3_stmt* statement);

    sqlite3* db_;
    TurnTaker take_turn_;
    std::chrono::milliseconds release_after_;
    sqlite3_stmt* schema_version_ = nullptr;
    sqlite3_stmt* data_version_ = nullptr;
    std::int64_t seen_schema_version_ = -1;
    std::int64_t seen_data_version_ = -1;
    // Loaded indexes by their name in lower case (index names ignore case).
    std::unordered_map<std::string, std::unique_ptr<VectorIndex>> indexes_;

    // The thread that drops unused groups, started with the first scan; it
    // sleeps until the next group may be due.
    std::thread releaser_;
    std::mutex release_mutex_;
    std::condition_variable release_changed_;
    std::optional<Clock::time_point> release_due_;  // none: nothing loaded
    bool stopping_ = false;
};

}  // namespace quillora::database
