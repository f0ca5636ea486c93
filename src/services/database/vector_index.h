#pragma once

#include "services/database/engine_statement.h"
#include "services/database/vector_codes.h"
#include "services/database/vector_scan.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// The in-memory form of one vector index.
//
// The table stays the only holder of the vectors. In memory each indexed
// vector is held compactly (vector_codes.h: a byte per element and two
// numbers, a quarter of its floats), with its rowid, in the part of the
// group it belongs to (the value of one more column, such as the resource
// of a chunk). A part is loaded from the table when a search first needs it
// and dropped again when no search has needed it for a while; a search of
// some groups loads and reads only theirs. The exact distances of the few
// rows the compact form cannot rank are read from the table.
//
// A part lives in blocks of rows: a scan shares the blocks of the moment it
// was made and runs later, on any thread, without the connection's lock,
// while the index moves on. A block that a running scan still reads is
// copied before it is changed. Every row carries a stamp, new whenever the
// row is stored again; when a row that a scan may still need changes on the
// connection, its vector of before is kept (read in the engine's pre-update
// hook) until no such scan is left, so a scan answers for its own moment.
namespace quillora::database {

struct VectorBlock;
struct VectorPart;
struct VectorSnapshot;
struct RetiredVectors;
class VectorFunctions;
class VectorIndex;

// The way back from a scan to its index, shared by the index and its scans.
struct VectorIndexLink {
    // None once the connection's vector functions are gone.
    std::atomic<VectorFunctions*> functions{nullptr};
    // None once the index is dropped; read only within a turn on the connection.
    VectorIndex* index = nullptr;
};

// A row the compact form cannot rule out, with the least distance it may have.
struct VectorCandidate {
    double lower = 0.0;
    std::int64_t rowid = 0;
    std::uint32_t stamp = 0;
};

// The index of one vector column. Used only within a turn on the
// connection; its scans are used by any thread.
class VectorIndex {
public:
    using Clock = std::chrono::steady_clock;

    // The index of `column` (column number `column_number` of `table` in the
    // main schema, `width` elements wide), its rows grouped by
    // `group_column` when one is given. Loads nothing yet.
    VectorIndex(sqlite3* db, VectorFunctions& functions, std::string table, const std::string& column,
                int column_number, std::size_t width, std::optional<std::string> group_column);
    ~VectorIndex();
    VectorIndex(const VectorIndex&) = delete;
    VectorIndex& operator=(const VectorIndex&) = delete;

    const std::string& table() const { return table_; }
    std::size_t width() const { return width_; }
    const std::optional<std::string>& group_column() const { return group_column_; }
    // An index that holds rolled-back writes; it must be loaded again.
    bool discarded() const { return discarded_; }

    // The engine's hooks: a row of the table is about to change in the open
    // transaction (with its old values readable when `old_row`), and the
    // transaction ended.
    void note_change(sqlite3* db, std::int64_t rowid, bool old_row);
    void note_transaction_end(bool committed);

    // Reads again every loaded row changed since the last refresh. While a
    // write transaction is open, what was read stays noted: a rollback (or a
    // commit that fails) may still undo it.
    void refresh();

    // A scan of the rows as they are now for the k rows nearest to `query`
    // (of the index's width), loading the parts it needs first. With
    // `kept_groups`, only the rows whose group column holds one of those
    // texts are searched; that needs a group column.
    VectorScan scan(std::vector<float> query, std::size_t k, const std::vector<std::string>* kept_groups = nullptr);

    // The k nearest of a scan's candidates (sorted by their least distance)
    // by their exact distances, read from the table or from the vectors kept
    // for the scan. Throws StaleVectorScan when a candidate's vector of the
    // scan's moment is gone.
    std::vector<vectors::Neighbour> rescore(const VectorSnapshot& snapshot, const std::vector<float>& query,
                                            std::size_t k, const std::vector<VectorCandidate>& candidates);

    // Drops the parts that no scan has needed since `unused_since` and
    // returns when the least recently needed remaining part was needed;
    // none when no part is left.
    std::optional<Clock::time_point> release_unused(Clock::time_point unused_since);
    // How many rows the loaded parts hold, and about how many bytes they and
    // their lookup take.
    std::size_t loaded_rows() const;
    std::size_t resident_bytes() const;

    // The connection's vector functions are going: scans made from this
    // index can no longer reach the table.
    void disconnect();

private:
    using PartNumber = std::uint32_t;
    struct Slot {
        PartNumber part;
        std::uint32_t slot;
    };

    VectorPart& load_group(const std::string& group);
    void load_all();
    VectorPart& new_part(std::optional<std::string> group);
    void read_rows(sqlite3_stmt* statement, const std::function<VectorPart*(sqlite3_value* group)>& part_of_row);
    void note_loaded();
    void reread(std::int64_t rowid);
    VectorPart* part_for(sqlite3_value* group, bool start);
    void store(std::int64_t rowid, sqlite3_value* vector, VectorPart* part);
    void append(VectorPart& part, std::int64_t rowid, const vectors::RowCoding& coding);
    void remove(std::int64_t rowid);
    void restamp(std::int64_t rowid);
    VectorBlock& writable_block(VectorPart& part, std::size_t block, std::size_t capacity);
    void drop_part(PartNumber number);
    bool nothing_loaded() const { return parts_.empty() && !all_loaded_; }
    void keep_old_vector(sqlite3* db, std::int64_t rowid);
    bool exact_vector(const VectorSnapshot& snapshot, const VectorCandidate& candidate, std::vector<float>& vector);
    std::shared_ptr<RetiredVectors> retired_for_new_scan();

    sqlite3* db_;
    std::shared_ptr<VectorIndexLink> link_;
    std::string table_;
    int column_number_;
    std::size_t width_;
    std::optional<std::string> group_column_;
    Statement read_all_;
    Statement read_one_;
    Statement read_vector_;
    std::optional<Statement> read_group_;

    // The loaded parts; a group's rows are in the part of that group, rows
    // whose group column holds no text (and every row, without a group
    // column) in the ungrouped part.
    std::unordered_map<PartNumber, std::unique_ptr<VectorPart>> parts_;
    std::unordered_map<std::string, PartNumber> group_parts_;
    std::optional<PartNumber> ungrouped_part_;
    PartNumber next_part_ = 0;
    VectorPart* last_part_ = nullptr;  // rows of one group usually come together
    // Every row of the table is in a loaded part: a row of a group not seen
    // yet starts its part.
    bool all_loaded_ = false;
    std::unordered_map<std::int64_t, Slot> slots_;  // by rowid
    std::uint32_t next_stamp_ = 1;
    // The vectors kept for running scans, in generations: each scan holds
    // the generation current when it was made, which leads to the later ones.
    std::shared_ptr<RetiredVectors> retired_;
    // Room for one vector and its bytes while it is stored or measured.
    std::vector<float> vector_;
    std::vector<std::int8_t> codes_;

    std::unordered_set<std::int64_t> changed_since_refresh_;   // final, not read again yet
    std::unordered_set<std::int64_t> changed_in_transaction_;  // in the open transaction
    bool loaded_during_write_ = false;
    bool discarded_ = false;
};

}  // namespace quillora::database
