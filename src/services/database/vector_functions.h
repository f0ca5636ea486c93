#pragma once

#include "services/database/vector_scan.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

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
// The search is exact. It scans an in-memory copy of the indexed vectors
// (VectorIndex), loaded on the index's first search and kept equal to the
// table: every row change on the connection is noted by the engine's
// pre-update hook, and the noted rows are read again before the next search;
// a commit or rollback makes the rows of its transaction final. A change of
// the schema (a new or dropped index, VACUUM) or a commit by another
// connection reloads the copy. Rows whose distance is undefined (a zero
// vector) are never returned. The repositories search the same copy through
// `scan`, and run the scan it gives after their operation has ended.
//
// The object owns the connection's pre-update, commit and rollback hooks. It
// is used only by the thread that holds the connection's operation lock, and
// must be destroyed before the connection is closed.
namespace quillora::database {

class VectorIndex;

class VectorFunctions {
public:
    explicit VectorFunctions(sqlite3* db);
    ~VectorFunctions();
    VectorFunctions(const VectorFunctions&) = delete;
    VectorFunctions& operator=(const VectorFunctions&) = delete;

    // The vector index of that name, loaded and brought up to date; with a
    // group column, a copy that keeps that column's value beside each
    // vector. Throws Error when there is no such vector index.
    VectorIndex& index(const std::string& name, const std::optional<std::string>& group_column = std::nullopt);

    // A scan of the index for `query`, its arguments checked as
    // vector_top_k checks its own; throws Error (ValueError for a bad
    // argument).
    VectorScan scan(const VectorQuery& query);

    void note_row_change(const char* schema, const char* table, std::int64_t rowid);
    void note_transaction_end(bool committed);

private:
    void drop_indexes_if_file_changed();
    std::int64_t pragma_value(sqlite3_stmt* statement);

    sqlite3* db_;
    sqlite3_stmt* schema_version_ = nullptr;
    sqlite3_stmt* data_version_ = nullptr;
    std::int64_t seen_schema_version_ = -1;
    std::int64_t seen_data_version_ = -1;
    // Loaded indexes by their name in lower case (index names ignore case).
    std::unordered_map<std::string, std::unique_ptr<VectorIndex>> indexes_;
};

}  // namespace quillora::database
