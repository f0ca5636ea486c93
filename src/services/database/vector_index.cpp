#include "services/database/vector_index.h"

#include "core/error.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <utility>

namespace quillora::database {

namespace {

// Small enough that copying a block a scan still reads costs well under a
// millisecond; large enough that a snapshot of 100,000 rows shares only a
// few hundred blocks.
constexpr std::size_t ROWS_PER_BLOCK = 256;

// The group of a row whose group column holds no text: no kept group matches it.
constexpr std::uint32_t NO_GROUP = std::numeric_limits<std::uint32_t>::max();

}  // namespace

// ROWS_PER_BLOCK slots of the copy, each a vector with its row's rowid,
// squared norm and group number.
struct VectorBlock {
    explicit VectorBlock(std::size_t width)
        : vectors(std::make_unique_for_overwrite<float[]>(ROWS_PER_BLOCK * width)) {}

    // A copy of the first `rows` slots of `other`.
    VectorBlock(const VectorBlock& other, std::size_t width, std::size_t rows) : VectorBlock(width) {
        std::copy_n(other.vectors.get(), rows * width, vectors.get());
        std::copy_n(other.squared_norms.begin(), rows, squared_norms.begin());
        std::copy_n(other.rowids.begin(), rows, rowids.begin());
        std::copy_n(other.groups.begin(), rows, groups.begin());
    }

    std::unique_ptr<float[]> vectors;
    std::array<float, ROWS_PER_BLOCK> squared_norms;
    std::array<std::int64_t, ROWS_PER_BLOCK> rowids;
    std::array<std::uint32_t, ROWS_PER_BLOCK> groups;
};

// The rows of one moment: the first `rows` slots of the blocks.
struct VectorSnapshot {
    std::size_t width = 0;
    std::size_t rows = 0;
    std::vector<std::shared_ptr<const VectorBlock>> blocks;
};

// ------------------------------------------------ VectorScan

std::vector<vectors::Neighbour> VectorScan::nearest() const {
    const VectorSnapshot& snapshot = *snapshot_;
    const std::size_t width = snapshot.width;
    vectors::NearestRows best(std::min(k_, snapshot.rows));
    const float query_norm = vectors::dot(query_.data(), query_.data(), width);
    const auto kept = [this](std::uint32_t group) {
        return group < kept_groups_->size() && (*kept_groups_)[group] != 0;
    };
    for (std::size_t first = 0; first < snapshot.rows; first += ROWS_PER_BLOCK) {
        const VectorBlock& block = *snapshot.blocks[first / ROWS_PER_BLOCK];
        const std::size_t rows = std::min(ROWS_PER_BLOCK, snapshot.rows - first);
        const float* row = block.vectors.get();
        for (std::size_t slot = 0; slot < rows; ++slot, row += width) {
            if (kept_groups_ && !kept(block.groups[slot])) continue;
            const auto distance = vectors::cosine_distance(vectors::dot(query_.data(), row, width), query_norm,
                                                           block.squared_norms[slot]);
            if (distance) best.offer(*distance, block.rowids[slot]);
        }
    }
    return best.take();
}

// ------------------------------------------------ VectorIndex

VectorIndex::VectorIndex(sqlite3* db, std::string table, const std::string& column, std::size_t width,
                         std::optional<std::string> group_column)
    : db_(db),
      table_(std::move(table)),
      width_(width),
      group_column_(std::move(group_column)),
      read_all_(db, "SELECT rowid, " + quote_identifier(column) + ", " +
                        (group_column_ ? quote_identifier(*group_column_) : std::string("NULL")) + " FROM main." +
                        quote_identifier(table_)),
      read_one_(db, "SELECT " + quote_identifier(column) + ", " +
                        (group_column_ ? quote_identifier(*group_column_) : std::string("NULL")) + " FROM main." +
                        quote_identifier(table_) + " WHERE rowid = ?1") {
    load();
}

VectorIndex::~VectorIndex() = default;

void VectorIndex::note_transaction_end(bool committed) {
    changed_since_refresh_.insert(changed_in_transaction_.begin(), changed_in_transaction_.end());
    changed_in_transaction_.clear();
    // A copy loaded while the transaction had uncommitted writes holds
    // them; after a rollback only a fresh load is right.
    if (!committed && loaded_during_write_) discarded_ = true;
}

void VectorIndex::refresh() {
    const bool writing = sqlite3_txn_state(db_, "main") == SQLITE_TXN_WRITE;
    if (!writing) loaded_during_write_ = false;
    for (const std::int64_t rowid : changed_since_refresh_) reread(rowid);
    for (const std::int64_t rowid : changed_in_transaction_) reread(rowid);
    if (writing) changed_in_transaction_.merge(changed_since_refresh_);
    changed_since_refresh_.clear();
}

VectorScan VectorIndex::scan(std::vector<float> query, std::size_t k, const std::vector<std::string>* kept_groups) {
    if (query.size() != width_) throw ValueError("the query vector is not as wide as the index");
    VectorScan scan;
    scan.snapshot_ = snapshot();
    scan.query_ = std::move(query);
    scan.k_ = k;
    if (kept_groups != nullptr) {
        if (!group_column_) throw Error("the copy of this index keeps no group column");
        std::vector<unsigned char> kept(group_numbers_.size(), 0);
        for (const std::string& text : *kept_groups) {
            if (const auto found = group_numbers_.find(text); found != group_numbers_.end()) kept[found->second] = 1;
        }
        scan.kept_groups_ = std::move(kept);
    }
    return scan;
}

// The count sizes the copy before the first row arrives, so the load never
// moves what it has read.
void VectorIndex::load() {
    const std::size_t expected = count_rows();
    blocks_.reserve((expected + ROWS_PER_BLOCK - 1) / ROWS_PER_BLOCK);
    slots_.reserve(expected);
    sqlite3_stmt* statement = read_all_.get();
    ResetOnExit reset{statement};
    for (;;) {
        const int code = sqlite3_step(statement);
        if (code == SQLITE_DONE) break;
        if (code != SQLITE_ROW) engine_failure(db_);
        store(sqlite3_column_int64(statement, 0), sqlite3_column_value(statement, 1),
              sqlite3_column_value(statement, 2));
    }
    loaded_during_write_ = sqlite3_txn_state(db_, "main") == SQLITE_TXN_WRITE;
}

std::size_t VectorIndex::count_rows() {
    Statement count(db_, "SELECT count(*) FROM main." + quote_identifier(table_));
    if (sqlite3_step(count.get()) != SQLITE_ROW) engine_failure(db_);
    return static_cast<std::size_t>(sqlite3_column_int64(count.get(), 0));
}

void VectorIndex::reread(std::int64_t rowid) {
    sqlite3_stmt* statement = read_one_.get();
    ResetOnExit reset{statement};
    sqlite3_bind_int64(statement, 1, rowid);
    const int code = sqlite3_step(statement);
    if (code == SQLITE_ROW) {
        store(rowid, sqlite3_column_value(statement, 0), sqlite3_column_value(statement, 1));
    } else if (code == SQLITE_DONE) {
        remove(rowid);
    } else {
        engine_failure(db_);
    }
}

void VectorIndex::store(std::int64_t rowid, sqlite3_value* vector, sqlite3_value* group) {
    if (sqlite3_value_type(vector) == SQLITE_NULL) return remove(rowid);
    if (sqlite3_value_type(vector) != SQLITE_BLOB) {
        throw Error("row " + std::to_string(rowid) + " of " + table_ + " holds no vector");
    }
    const auto bytes = static_cast<std::size_t>(sqlite3_value_bytes(vector));
    if (bytes != width_ * sizeof(float)) {
        throw Error("row " + std::to_string(rowid) + " of " + table_ + " holds a vector of " +
                    std::to_string(bytes / sizeof(float)) + " elements, the index has " + std::to_string(width_));
    }
    const std::uint32_t group_of_row = group_number(group);
    published_.reset();

    const auto found = slots_.find(rowid);
    const bool added = found == slots_.end();
    if (added && rows_ == blocks_.size() * ROWS_PER_BLOCK) blocks_.push_back(std::make_shared<VectorBlock>(width_));
    const std::size_t slot = added ? rows_ : found->second;
    VectorBlock& block = writable_block(slot / ROWS_PER_BLOCK);
    const std::size_t at = slot % ROWS_PER_BLOCK;
    float* target = block.vectors.get() + at * width_;
    std::memcpy(target, sqlite3_value_blob(vector), bytes);
    block.squared_norms[at] = vectors::dot(target, target, width_);
    block.rowids[at] = rowid;
    block.groups[at] = group_of_row;
    if (added) {
        slots_.emplace(rowid, slot);
        ++rows_;
    }
}

// The last slot moves into the freed one, so the used slots stay contiguous.
void VectorIndex::remove(std::int64_t rowid) {
    const auto found = slots_.find(rowid);
    if (found == slots_.end()) return;
    published_.reset();
    const std::size_t slot = found->second;
    const std::size_t last = rows_ - 1;
    if (slot != last) {
        VectorBlock& target = writable_block(slot / ROWS_PER_BLOCK);
        const VectorBlock& source = *blocks_[last / ROWS_PER_BLOCK];
        const std::size_t to = slot % ROWS_PER_BLOCK;
        const std::size_t from = last % ROWS_PER_BLOCK;
        std::copy_n(source.vectors.get() + from * width_, width_, target.vectors.get() + to * width_);
        target.squared_norms[to] = source.squared_norms[from];
        target.rowids[to] = source.rowids[from];
        target.groups[to] = source.groups[from];
        slots_[target.rowids[to]] = slot;
    }
    slots_.erase(found);
    --rows_;
    if ((blocks_.size() - 1) * ROWS_PER_BLOCK >= rows_) blocks_.pop_back();
}

// A block that a scan still shares is copied first (its used slots); the
// scan keeps the old one.
VectorBlock& VectorIndex::writable_block(std::size_t block) {
    std::shared_ptr<VectorBlock>& shared = blocks_[block];
    if (shared.use_count() > 1) {
        const std::size_t rows = std::min(ROWS_PER_BLOCK, rows_ - block * ROWS_PER_BLOCK);
        shared = std::make_shared<VectorBlock>(*shared, width_, rows);
    } else {
        // The last scan that shared the block let go of it on another
        // thread; its reads of the block happen before the writes that follow.
        std::atomic_thread_fence(std::memory_order_acquire);
    }
    return *shared;
}

std::uint32_t VectorIndex::group_number(sqlite3_value* group) {
    if (!group_column_ || sqlite3_value_type(group) != SQLITE_TEXT) return NO_GROUP;
    const std::string_view text(reinterpret_cast<const char*>(sqlite3_value_text(group)),
                                static_cast<std::size_t>(sqlite3_value_bytes(group)));
    if (!group_numbers_.empty() && text == last_group_text_) return last_group_;
    const auto [found, added] =
        group_numbers_.try_emplace(std::string(text), static_cast<std::uint32_t>(group_numbers_.size()));
    last_group_text_ = found->first;
    last_group_ = found->second;
    return last_group_;
}

std::shared_ptr<const VectorSnapshot> VectorIndex::snapshot() {
    if (!published_) {
        auto snapshot = std::make_shared<VectorSnapshot>();
        snapshot->width = width_;
        snapshot->rows = rows_;
        snapshot->blocks.assign(blocks_.begin(), blocks_.end());
        published_ = std::move(snapshot);
    }
    return published_;
}

}  // namespace quillora::database
