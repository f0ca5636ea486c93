#pragma once

#include "services/database/engine_statement.h"
#include "services/database/vector_scan.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// The in-memory copy of one vector index.
//
// The copy holds every indexed vector of its table with the vector's rowid,
// squared norm and, when asked for, the row's value of one more column (the
// group the row belongs to, such as the resource of a chunk), so that a
// search kept to some groups never reads the table. It lives in blocks of
// rows: a scan shares the blocks of the moment it was made and runs later, on
// any thread, without the connection's lock, while the copy moves on. A block
// that a running scan still reads is copied before it is changed, so a scan
// always sees one consistent state and a change never waits for a scan.
namespace quillora::database {

struct VectorBlock;
struct VectorSnapshot;

// The copy of one index. Used only by the thread that holds the
// connection's operation lock; its scans are used by any thread.
class VectorIndex {
public:
    // Loads every vector of `column` in `table` of the main schema, with
    // each row's value of `group_column` when one is given. Throws Error when
    // a stored value is no vector of `width` elements.
    VectorIndex(sqlite3* db, std::string table, const std::string& column, std::size_t width,
                std::optional<std::string> group_column);
    ~VectorIndex();
    VectorIndex(const VectorIndex&) = delete;
    VectorIndex& operator=(const VectorIndex&) = delete;

    const std::string& table() const { return table_; }
    std::size_t width() const { return width_; }
    const std::optional<std::string>& group_column() const { return group_column_; }
    // A copy that holds rolled-back writes; it must be loaded again.
    bool discarded() const { return discarded_; }

    // The engine's hooks: a row of the table changed in the open
    // transaction, and the transaction ended.
    void note_change(std::int64_t rowid) { changed_in_transaction_.insert(rowid); }
    void note_transaction_end(bool committed);

    // Reads again every row changed since the last refresh. While a write
    // transaction is open, what was read stays noted: a rollback (or a
    // commit that fails) may still undo it.
    void refresh();

    // A scan of the rows as they are now for the k rows nearest to `query`
    // (of the index's width). With `kept_groups`, only the rows whose group
    // column holds one of those texts are searched; that needs a group
    // column.
    VectorScan scan(std::vector<float> query, std::size_t k,
                    const std::vector<std::string>* kept_groups = nullptr);

private:
    void load();
    std::size_t count_rows();
    void reread(std::int64_t rowid);
    void store(std::int64_t rowid, sqlite3_value* vector, sqlite3_value* group);
    void remove(std::int64_t rowid);
    VectorBlock& writable_block(std::size_t block);
    std::uint32_t group_number(sqlite3_value* group);
    std::shared_ptr<const VectorSnapshot> snapshot();

    sqlite3* db_;
    std::string table_;
    std::size_t width_;
    std::optional<std::string> group_column_;
    Statement read_all_;
    Statement read_one_;

    // Slot i lives in blocks_[i / ROWS_PER_BLOCK]; slots 0 .. rows_ - 1 are
    // in use and stay contiguous.
    std::vector<std::shared_ptr<VectorBlock>> blocks_;
    std::size_t rows_ = 0;
    std::unordered_map<std::int64_t, std::size_t> slots_;  // by rowid
    // Group numbers by the group column's text; a number is never reused
    // while the copy lives, so a scan made earlier still reads them right.
    std::unordered_map<std::string, std::uint32_t> group_numbers_;
    std::string last_group_text_;  // rows of one group usually come together
    std::uint32_t last_group_ = 0;
    // The state that scans share until the next change.
    std::shared_ptr<const VectorSnapshot> published_;

    std::unordered_set<std::int64_t> changed_since_refresh_;   // final, not read again yet
    std::unordered_set<std::int64_t> changed_in_transaction_;  // in the open transaction
    bool loaded_during_write_ = false;
    bool discarded_ = false;
};

}  // namespace quillora::database
