#include "services/database/vector_index.h"

#include "core/error.h"
#include "services/database/vector_codes.h"
#include "services/database/vector_functions.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <queue>
#include <utility>

namespace quillora::database {

namespace {

// Small enough that copying a block a scan still reads costs well under a
// millisecond; large enough that a snapshot of a million rows shares only a
// few thousand blocks.
constexpr std::size_t ROWS_PER_BLOCK = 256;
// A part's first block starts small and doubles up to ROWS_PER_BLOCK, so a
// group of a few rows takes memory for a few rows.
constexpr std::size_t FIRST_BLOCK_ROWS = 16;

// The list of candidates is cut to the current threshold whenever it has
// grown to twice its size after the last cut (and at least this long).
constexpr std::size_t LEAST_CANDIDATES_BEFORE_CUT = 4096;

// About what one entry of the rowid lookup takes beside its bucket: its node
// as the allocator hands it out.
constexpr std::size_t LOOKUP_ENTRY_BYTES = 32;

}  // namespace

// Up to `capacity` rows of a part: each row's bytes, coding, rowid and stamp.
struct VectorBlock {
    VectorBlock(std::size_t width, std::size_t capacity)
        : capacity(capacity),
          codes(std::make_unique_for_overwrite<std::int8_t[]>(capacity * width)),
          codings(std::make_unique<vectors::RowCoding[]>(capacity)),
          rowids(std::make_unique_for_overwrite<std::int64_t[]>(capacity)),
          stamps(std::make_unique_for_overwrite<std::uint32_t[]>(capacity)) {}

    // A copy of the first `rows` rows of `other`, with room for `capacity`.
    VectorBlock(const VectorBlock& other, std::size_t width, std::size_t rows, std::size_t capacity)
        : VectorBlock(width, capacity) {
        std::copy_n(other.codes.get(), rows * width, codes.get());
        std::copy_n(other.codings.get(), rows, codings.get());
        std::copy_n(other.rowids.get(), rows, rowids.get());
        std::copy_n(other.stamps.get(), rows, stamps.get());
    }

    std::size_t bytes(std::size_t width) const {
        return sizeof(VectorBlock) +
               capacity * (width + sizeof(vectors::RowCoding) + sizeof(std::int64_t) + sizeof(std::uint32_t));
    }

    std::size_t capacity;
    std::unique_ptr<std::int8_t[]> codes;
    std::unique_ptr<vectors::RowCoding[]> codings;
    std::unique_ptr<std::int64_t[]> rowids;
    std::unique_ptr<std::uint32_t[]> stamps;
};

// The rows of a part at one moment: the first `rows` rows of the blocks.
struct PartSnapshot {
    std::size_t rows = 0;
    std::vector<std::shared_ptr<const VectorBlock>> blocks;
};

// The loaded rows of one group. Row i lives in blocks[i / ROWS_PER_BLOCK];
// rows 0 .. rows - 1 are in use and stay contiguous.
struct VectorPart {
    std::uint32_t number = 0;
    std::optional<std::string> group;  // none for the ungrouped part
    std::vector<std::shared_ptr<VectorBlock>> blocks;
    std::size_t rows = 0;
    // The state that scans share until the next change.
    std::shared_ptr<const PartSnapshot> published;
    VectorIndex::Clock::time_point last_needed;
};

// Vectors of rows changed since scans were made that may still need them,
// by the stamp the row had then. A row whose vector could not be kept is
// kept without one: the scans that need it cannot answer.
struct RetiredVectors {
    struct Row {
        std::int64_t rowid = 0;
        std::vector<float> vector;
    };
    std::unordered_map<std::uint32_t, Row> by_stamp;
    std::shared_ptr<RetiredVectors> later;  // the next generation
};

// What one scan reads: the parts it searches as they were, the vectors kept
// for it, and the way back to its index for the exact distances.
struct VectorSnapshot {
    std::size_t width = 0;
    std::vector<std::shared_ptr<const PartSnapshot>> parts;
    std::shared_ptr<RetiredVectors> retired;
    std::shared_ptr<VectorIndexLink> link;
};

// ------------------------------------------------ VectorScan

namespace {

// The k smallest upper bounds seen so far: no row whose least distance
// exceeds the largest of them can be among the k nearest.
class Threshold {
public:
    explicit Threshold(std::size_t k) : k_(k) {}

    double value() const { return uppers_.size() < k_ ? std::numeric_limits<double>::infinity() : uppers_.top(); }

    void offer(double upper) {
        if (uppers_.size() < k_) {
            uppers_.push(upper);
        } else if (upper < uppers_.top()) {
            uppers_.pop();
            uppers_.push(upper);
        }
    }

private:
    std::size_t k_;
    std::priority_queue<double> uppers_;
};

void cut_candidates(std::vector<VectorCandidate>& candidates, double threshold) {
    std::erase_if(candidates, [threshold](const VectorCandidate& candidate) { return candidate.lower > threshold; });
}

// Every row whose interval reaches below the k-th smallest upper bound,
// by their least distance.
std::vector<VectorCandidate> find_candidates(const VectorSnapshot& snapshot, const vectors::CodedQuery& query,
                                             std::size_t k) {
    const std::size_t width = snapshot.width;
    Threshold threshold(k);
    std::vector<VectorCandidate> candidates;
    std::size_t cut_at = LEAST_CANDIDATES_BEFORE_CUT;
    std::vector<std::int32_t> dots(ROWS_PER_BLOCK);
    for (const auto& part : snapshot.parts) {
        for (std::size_t first = 0; first < part->rows; first += ROWS_PER_BLOCK) {
            const VectorBlock& block = *part->blocks[first / ROWS_PER_BLOCK];
            const std::size_t rows = std::min(ROWS_PER_BLOCK, part->rows - first);
            vectors::code_dots(block.codes.get(), rows, width, query.codes.data(), dots.data());
            for (std::size_t row = 0; row < rows; ++row) {
                const vectors::DistanceBounds bounds = vectors::distance_bounds(query, block.codings[row], dots[row]);
                threshold.offer(bounds.upper);
                if (bounds.lower <= threshold.value()) {
                    candidates.push_back({bounds.lower, block.rowids[row], block.stamps[row]});
                }
            }
            if (candidates.size() >= cut_at) {
                cut_candidates(candidates, threshold.value());
                cut_at = std::max(LEAST_CANDIDATES_BEFORE_CUT, 2 * candidates.size());
            }
        }
    }
    cut_candidates(candidates, threshold.value());
    std::sort(candidates.begin(), candidates.end(), [](const VectorCandidate& a, const VectorCandidate& b) {
        return a.lower < b.lower || (a.lower == b.lower && a.rowid < b.rowid);
    });
    return candidates;
}

}  // namespace

std::vector<vectors::Neighbour> VectorScan::nearest() const {
    const vectors::CodedQuery query = vectors::encode_query(query_.data(), query_.size());
    if (!query.defined || k_ == 0) return {};
    const std::vector<VectorCandidate> candidates = find_candidates(*snapshot_, query, k_);
    if (candidates.empty()) return {};
    VectorFunctions* functions = snapshot_->link->functions.load();
    if (functions == nullptr) throw Error("the connection of this vector search is closed");
    std::vector<vectors::Neighbour> nearest;
    functions->reading([&] {
        functions->forget_indexes_if_file_changed();
        VectorIndex* index = snapshot_->link->index;
        if (index == nullptr) throw StaleVectorScan("the vector index was loaded again after this search was made");
        nearest = index->rescore(*snapshot_, query_, k_, candidates);
    });
    return nearest;
}

// ------------------------------------------------ VectorIndex

namespace {

std::string group_or_null(const std::optional<std::string>& group_column) {
    return group_column ? quote_identifier(*group_column) : std::string("NULL");
}

std::string_view text_of(sqlite3_value* value) {
    return {reinterpret_cast<const char*>(sqlite3_value_text(value)),
            static_cast<std::size_t>(sqlite3_value_bytes(value))};
}

}  // namespace

VectorIndex::VectorIndex(sqlite3* db, VectorFunctions& functions, std::string table, const std::string& column,
                         int column_number, std::size_t width, std::optional<std::string> group_column)
    : db_(db),
      link_(std::make_shared<VectorIndexLink>()),
      table_(std::move(table)),
      column_number_(column_number),
      width_(width),
      group_column_(std::move(group_column)),
      read_all_(db, "SELECT rowid, " + quote_identifier(column) + ", " + group_or_null(group_column_) + " FROM main." +
                        quote_identifier(table_)),
      read_one_(db, "SELECT " + quote_identifier(column) + ", " + group_or_null(group_column_) + " FROM main." +
                        quote_identifier(table_) + " WHERE rowid = ?1"),
      read_vector_(
          db, "SELECT " + quote_identifier(column) + " FROM main." + quote_identifier(table_) + " WHERE rowid = ?1"),
      retired_(std::make_shared<RetiredVectors>()),
      vector_(width),
      codes_(width) {
    link_->functions = &functions;
    link_->index = this;
    if (group_column_) {
        read_group_.emplace(db, "SELECT rowid, " + quote_identifier(column) + ", " + quote_identifier(*group_column_) +
                                    " FROM main." + quote_identifier(table_) + " WHERE " +
                                    quote_identifier(*group_column_) + " = ?1");
    }
}

VectorIndex::~VectorIndex() { link_->index = nullptr; }

void VectorIndex::disconnect() { link_->functions = nullptr; }

void VectorIndex::note_change(sqlite3* db, std::int64_t rowid, bool old_row) {
    // Nothing is loaded: the rows are read when a part is.
    if (nothing_loaded()) return;
    changed_in_transaction_.insert(rowid);
    if (old_row) keep_old_vector(db, rowid);
}

void VectorIndex::note_transaction_end(bool committed) {
    // The rows read within a rolled-back transaction may hold what it wrote,
    // which is gone: their stamps change, so no scan takes them for the
    // table's rows.
    if (!committed) {
        for (const std::int64_t rowid : changed_in_transaction_) restamp(rowid);
    }
    changed_since_refresh_.insert(changed_in_transaction_.begin(), changed_in_transaction_.end());
    changed_in_transaction_.clear();
    // Parts loaded while the transaction had uncommitted writes hold them;
    // after a rollback only a fresh load is right.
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
    std::vector<VectorPart*> searched;
    if (kept_groups != nullptr) {
        if (!group_column_) throw Error("this vector index keeps no group column");
        std::unordered_set<std::string_view> listed;
        for (const std::string& group : *kept_groups) {
            if (!listed.insert(group).second) continue;
            const auto found = group_parts_.find(group);
            searched.push_back(found != group_parts_.end() ? parts_.at(found->second).get() : &load_group(group));
        }
    } else {
        if (!all_loaded_) load_all();
        for (auto& [number, part] : parts_) searched.push_back(part.get());
    }

    auto snapshot = std::make_shared<VectorSnapshot>();
    snapshot->width = width_;
    snapshot->link = link_;
    snapshot->retired = retired_for_new_scan();
    const Clock::time_point now = Clock::now();
    for (VectorPart* part : searched) {
        part->last_needed = now;
        if (!part->published) {
            auto published = std::make_shared<PartSnapshot>();
            published->rows = part->rows;
            published->blocks.assign(part->blocks.begin(), part->blocks.end());
            part->published = std::move(published);
        }
        snapshot->parts.push_back(part->published);
    }
    VectorScan scan;
    scan.snapshot_ = std::move(snapshot);
    scan.query_ = std::move(query);
    scan.k_ = k;
    return scan;
}

// The candidates come nearest first by their least distance; once k rows are
// measured, a candidate whose least distance is beyond the k-th cannot be
// among them, nor can any after it.
std::vector<vectors::Neighbour> VectorIndex::rescore(const VectorSnapshot& snapshot, const std::vector<float>& query,
                                                     std::size_t k, const std::vector<VectorCandidate>& candidates) {
    const float query_norm = vectors::dot(query.data(), query.data(), width_);
    vectors::NearestRows best(k);
    for (const VectorCandidate& candidate : candidates) {
        if (best.full() && candidate.lower > best.farthest()) break;
        if (!exact_vector(snapshot, candidate, vector_)) {
            throw StaleVectorScan("a row this vector search found is no longer as it was when the search was made");
        }
        const auto distance = vectors::cosine_distance(vectors::dot(query.data(), vector_.data(), width_), query_norm,
                                                       vectors::dot(vector_.data(), vector_.data(), width_));
        if (distance) best.offer(*distance, candidate.rowid);
    }
    return best.take();
}

std::optional<VectorIndex::Clock::time_point> VectorIndex::release_unused(Clock::time_point unused_since) {
    std::vector<PartNumber> unused;
    std::optional<Clock::time_point> least_recent;
    for (const auto& [number, part] : parts_) {
        if (part->last_needed < unused_since) {
            unused.push_back(number);
        } else if (!least_recent || part->last_needed < *least_recent) {
            least_recent = part->last_needed;
        }
    }
    for (const PartNumber number : unused) drop_part(number);
    if (nothing_loaded()) {
        // Nothing left to refresh: what changed is read with the next load.
        changed_since_refresh_.clear();
        changed_in_transaction_.clear();
        std::unordered_map<std::int64_t, Slot>().swap(slots_);
    }
    return least_recent;
}

std::size_t VectorIndex::loaded_rows() const { return slots_.size(); }

std::size_t VectorIndex::resident_bytes() const {
    // An empty lookup holds its one bucket within itself.
    std::size_t bytes = slots_.bucket_count() > 1 ? slots_.bucket_count() * sizeof(void*) : 0;
    bytes += slots_.size() * LOOKUP_ENTRY_BYTES;
    for (const auto& [number, part] : parts_) {
        for (const auto& block : part->blocks) bytes += block->bytes(width_);
    }
    for (const RetiredVectors* generation = retired_.get(); generation != nullptr;
         generation = generation->later.get()) {
        for (const auto& [stamp, row] : generation->by_stamp) bytes += row.vector.size() * sizeof(float);
    }
    return bytes;
}

// ------------------------------------------------ loading

// A load that fails leaves nothing of itself behind.
VectorPart& VectorIndex::load_group(const std::string& group) {
    // Every row is loaded: the group has none.
    if (all_loaded_) return new_part(group);
    VectorPart& part = new_part(group);
    try {
        sqlite3_stmt* statement = read_group_->get();
        ResetOnExit reset{statement};
        sqlite3_bind_text(statement, 1, group.data(), static_cast<int>(group.size()), SQLITE_TRANSIENT);
        // The comparison in the statement follows the column's collation and
        // affinity; the group is the exact text.
        read_rows(statement, [&](sqlite3_value* value) {
            return sqlite3_value_type(value) == SQLITE_TEXT && text_of(value) == group ? &part : nullptr;
        });
    } catch (...) {
        drop_part(part.number);
        throw;
    }
    note_loaded();
    return part;
}

// Rows of parts loaded before are left as they are: the refresh keeps those
// up to date. A load that fails drops the parts it started.
void VectorIndex::load_all() {
    const PartNumber first_new = next_part_;
    try {
        {
            Statement count(db_, "SELECT count(*) FROM main." + quote_identifier(table_));
            if (sqlite3_step(count.get()) != SQLITE_ROW) engine_failure(db_);
            slots_.reserve(static_cast<std::size_t>(sqlite3_column_int64(count.get(), 0)));
        }
        sqlite3_stmt* statement = read_all_.get();
        ResetOnExit reset{statement};
        read_rows(statement, [&](sqlite3_value* group) -> VectorPart* {
            VectorPart* part = part_for(group, true);
            return part != nullptr && part->number >= first_new ? part : nullptr;
        });
    } catch (...) {
        std::vector<PartNumber> started;
        for (const auto& [number, part] : parts_) {
            if (number >= first_new) started.push_back(number);
        }
        for (const PartNumber number : started) drop_part(number);
        throw;
    }
    all_loaded_ = true;
    note_loaded();
}

VectorPart& VectorIndex::new_part(std::optional<std::string> group) {
    const PartNumber number = next_part_++;
    auto part = std::make_unique<VectorPart>();
    part->number = number;
    part->group = std::move(group);
    part->last_needed = Clock::now();
    if (part->group) {
        group_parts_.emplace(*part->group, number);
    } else {
        ungrouped_part_ = number;
    }
    return *parts_.emplace(number, std::move(part)).first->second;
}

// Steps `statement` (rowid, vector, group) to its end, storing each row in
// the part `part_of_row` names for its group, or skipping it.
void VectorIndex::read_rows(sqlite3_stmt* statement,
                            const std::function<VectorPart*(sqlite3_value* group)>& part_of_row) {
    for (;;) {
        const int code = sqlite3_step(statement);
        if (code == SQLITE_DONE) return;
        if (code != SQLITE_ROW) engine_failure(db_);
        VectorPart* part = part_of_row(sqlite3_column_value(statement, 2));
        if (part != nullptr) store(sqlite3_column_int64(statement, 0), sqlite3_column_value(statement, 1), part);
    }
}

void VectorIndex::note_loaded() {
    if (sqlite3_txn_state(db_, "main") == SQLITE_TXN_WRITE) loaded_during_write_ = true;
}

// ------------------------------------------------ keeping the rows up to date

void VectorIndex::reread(std::int64_t rowid) {
    sqlite3_stmt* statement = read_one_.get();
    ResetOnExit reset{statement};
    sqlite3_bind_int64(statement, 1, rowid);
    const int code = sqlite3_step(statement);
    if (code == SQLITE_ROW) {
        VectorPart* part = part_for(sqlite3_column_value(statement, 1), all_loaded_);
        if (part != nullptr) {
            store(rowid, sqlite3_column_value(statement, 0), part);
        } else {
            remove(rowid);
        }
    } else if (code == SQLITE_DONE) {
        remove(rowid);
    } else {
        engine_failure(db_);
    }
}

// The loaded part of the row's group, started when `start` and not loaded;
// none when it is not loaded.
VectorPart* VectorIndex::part_for(sqlite3_value* group, bool start) {
    if (!group_column_ || sqlite3_value_type(group) != SQLITE_TEXT) {
        if (ungrouped_part_) return parts_.at(*ungrouped_part_).get();
        return start ? &new_part(std::nullopt) : nullptr;
    }
    const std::string_view text = text_of(group);
    // Rows of one group usually come together.
    if (last_part_ != nullptr && last_part_->group && *last_part_->group == text) return last_part_;
    const auto found = group_parts_.find(std::string(text));
    if (found != group_parts_.end()) return last_part_ = parts_.at(found->second).get();
    return start ? last_part_ = &new_part(std::string(text)) : nullptr;
}

void VectorIndex::store(std::int64_t rowid, sqlite3_value* vector, VectorPart* part) {
    if (sqlite3_value_type(vector) == SQLITE_NULL) return remove(rowid);
    if (sqlite3_value_type(vector) != SQLITE_BLOB) {
        throw Error("row " + std::to_string(rowid) + " of " + table_ + " holds no vector");
    }
    const auto bytes = static_cast<std::size_t>(sqlite3_value_bytes(vector));
    if (bytes != width_ * sizeof(float)) {
        throw Error("row " + std::to_string(rowid) + " of " + table_ + " holds a vector of " +
                    std::to_string(bytes / sizeof(float)) + " elements, the index has " + std::to_string(width_));
    }
    // The blob may lie anywhere in the engine's memory.
    std::memcpy(vector_.data(), sqlite3_value_blob(vector), bytes);
    const std::optional<vectors::RowCoding> coding = vectors::encode_row(vector_.data(), width_, codes_.data());
    // A row without a distance to any vector is never found.
    if (!coding) return remove(rowid);

    const auto found = slots_.find(rowid);
    if (found != slots_.end() && found->second.part == part->number) {
        const std::size_t slot = found->second.slot;
        VectorBlock& block = writable_block(*part, slot / ROWS_PER_BLOCK, slot % ROWS_PER_BLOCK + 1);
        const std::size_t at = slot % ROWS_PER_BLOCK;
        std::copy_n(codes_.data(), width_, block.codes.get() + at * width_);
        block.codings[at] = *coding;
        block.stamps[at] = next_stamp_++;
        part->published.reset();
        return;
    }
    if (found != slots_.end()) remove(rowid);
    append(*part, rowid, *coding);
}

void VectorIndex::append(VectorPart& part, std::int64_t rowid, const vectors::RowCoding& coding) {
    const std::size_t slot = part.rows;
    const std::size_t block_number = slot / ROWS_PER_BLOCK;
    const std::size_t at = slot % ROWS_PER_BLOCK;
    if (block_number == part.blocks.size()) {
        part.blocks.push_back(
            std::make_shared<VectorBlock>(width_, block_number == 0 ? FIRST_BLOCK_ROWS : ROWS_PER_BLOCK));
    }
    VectorBlock& block = writable_block(part, block_number, at + 1);
    std::copy_n(codes_.data(), width_, block.codes.get() + at * width_);
    block.codings[at] = coding;
    block.rowids[at] = rowid;
    block.stamps[at] = next_stamp_++;
    slots_[rowid] = Slot{part.number, static_cast<std::uint32_t>(slot)};
    ++part.rows;
    part.published.reset();
}

// The last row moves into the freed slot, so the used slots stay contiguous.
void VectorIndex::remove(std::int64_t rowid) {
    const auto found = slots_.find(rowid);
    if (found == slots_.end()) return;
    VectorPart& part = *parts_.at(found->second.part);
    const std::size_t slot = found->second.slot;
    const std::size_t last = part.rows - 1;
    if (slot != last) {
        const std::size_t to = slot % ROWS_PER_BLOCK;
        VectorBlock& target = writable_block(part, slot / ROWS_PER_BLOCK, to + 1);
        const VectorBlock& source = *part.blocks[last / ROWS_PER_BLOCK];
        const std::size_t from = last % ROWS_PER_BLOCK;
        std::copy_n(source.codes.get() + from * width_, width_, target.codes.get() + to * width_);
        target.codings[to] = source.codings[from];
        target.rowids[to] = source.rowids[from];
        target.stamps[to] = source.stamps[from];
        slots_[target.rowids[to]].slot = static_cast<std::uint32_t>(slot);
    }
    slots_.erase(found);
    --part.rows;
    part.published.reset();
    if ((part.blocks.size() - 1) * ROWS_PER_BLOCK >= part.rows) part.blocks.pop_back();
}

void VectorIndex::restamp(std::int64_t rowid) {
    const auto found = slots_.find(rowid);
    if (found == slots_.end()) return;
    VectorPart& part = *parts_.at(found->second.part);
    const std::size_t slot = found->second.slot;
    VectorBlock& block = writable_block(part, slot / ROWS_PER_BLOCK, slot % ROWS_PER_BLOCK + 1);
    block.stamps[slot % ROWS_PER_BLOCK] = next_stamp_++;
    part.published.reset();
}

// A block that a scan still shares, or that has no room for `capacity`
// rows, is copied first (its used rows); a scan keeps the old one.
VectorBlock& VectorIndex::writable_block(VectorPart& part, std::size_t block, std::size_t capacity) {
    std::shared_ptr<VectorBlock>& shared = part.blocks[block];
    if (shared.use_count() > 1 || shared->capacity < capacity) {
        const std::size_t rows = std::min(ROWS_PER_BLOCK, part.rows - block * ROWS_PER_BLOCK);
        const std::size_t room = shared->capacity < capacity
                                     ? std::min(ROWS_PER_BLOCK, std::max(capacity, 2 * shared->capacity))
                                     : shared->capacity;
        shared = std::make_shared<VectorBlock>(*shared, width_, rows, room);
    } else {
        // The last scan that shared the block let go of it on another
        // thread; its reads of the block happen before the writes that follow.
        std::atomic_thread_fence(std::memory_order_acquire);
    }
    return *shared;
}

void VectorIndex::drop_part(PartNumber number) {
    const auto found = parts_.find(number);
    VectorPart& part = *found->second;
    for (std::size_t slot = 0; slot < part.rows; ++slot) {
        slots_.erase(part.blocks[slot / ROWS_PER_BLOCK]->rowids[slot % ROWS_PER_BLOCK]);
    }
    if (part.group) {
        group_parts_.erase(*part.group);
    } else {
        ungrouped_part_.reset();
    }
    if (last_part_ == &part) last_part_ = nullptr;
    parts_.erase(found);
    all_loaded_ = false;
}

// ------------------------------------------------ the vectors of a scan's moment

// Called before a row is updated or deleted. A scan made since the last
// change may hold the row's stamp and read it later: its vector is kept,
// unless no such scan is alive.
void VectorIndex::keep_old_vector(sqlite3* db, std::int64_t rowid) {
    if (retired_.use_count() == 1) return;
    const auto found = slots_.find(rowid);
    if (found == slots_.end()) return;
    const VectorPart& part = *parts_.at(found->second.part);
    const std::size_t slot = found->second.slot;
    const std::uint32_t stamp = part.blocks[slot / ROWS_PER_BLOCK]->stamps[slot % ROWS_PER_BLOCK];
    const auto [entry, added] = retired_->by_stamp.try_emplace(stamp);
    if (!added) return;  // kept at an earlier change
    RetiredVectors::Row& kept = entry->second;
    kept.rowid = rowid;
    sqlite3_value* old = nullptr;
    if (sqlite3_preupdate_old(db, column_number_, &old) == SQLITE_OK && old != nullptr &&
        sqlite3_value_type(old) == SQLITE_BLOB &&
        static_cast<std::size_t>(sqlite3_value_bytes(old)) == width_ * sizeof(float)) {
        kept.vector.resize(width_);
        std::memcpy(kept.vector.data(), sqlite3_value_blob(old), width_ * sizeof(float));
    }
}

// A candidate's vector as it was when the scan was made: kept for the scan
// when the row changed since, else the table's, as long as the row still has
// the stamp the scan saw.
bool VectorIndex::exact_vector(const VectorSnapshot& snapshot, const VectorCandidate& candidate,
                               std::vector<float>& vector) {
    for (const RetiredVectors* generation = snapshot.retired.get(); generation != nullptr;
         generation = generation->later.get()) {
        const auto kept = generation->by_stamp.find(candidate.stamp);
        if (kept == generation->by_stamp.end()) continue;
        if (kept->second.rowid != candidate.rowid || kept->second.vector.empty()) return false;
        vector = kept->second.vector;
        return true;
    }
    const auto found = slots_.find(candidate.rowid);
    if (found == slots_.end()) return false;
    const VectorPart& part = *parts_.at(found->second.part);
    const std::size_t slot = found->second.slot;
    if (part.blocks[slot / ROWS_PER_BLOCK]->stamps[slot % ROWS_PER_BLOCK] != candidate.stamp) return false;

    sqlite3_stmt* statement = read_vector_.get();
    ResetOnExit reset{statement};
    sqlite3_bind_int64(statement, 1, candidate.rowid);
    const int code = sqlite3_step(statement);
    if (code != SQLITE_ROW && code != SQLITE_DONE) engine_failure(db_);
    if (code != SQLITE_ROW || sqlite3_column_type(statement, 0) != SQLITE_BLOB ||
        static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)) != width_ * sizeof(float)) {
        return false;
    }
    std::memcpy(vector.data(), sqlite3_column_blob(statement, 0), width_ * sizeof(float));
    return true;
}

// A new scan shares the current generation of kept vectors; when that one
// holds vectors for earlier scans, the new scan starts the next generation,
// so that those vectors go with the earlier scans.
std::shared_ptr<RetiredVectors> VectorIndex::retired_for_new_scan() {
    if (retired_.use_count() == 1) {
        retired_->by_stamp.clear();
    } else if (!retired_->by_stamp.empty()) {
        auto next = std::make_shared<RetiredVectors>();
        retired_->later = next;
        retired_ = std::move(next);
    }
    return retired_;
}

}  // namespace quillora::database
