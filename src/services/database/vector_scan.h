#pragma once

#include "core/error.h"
#include "services/database/vector_math.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A vector search as the repositories run it: prepared inside an operation
// on the connection, scanned after it on a snapshot of the index's compact
// in-memory form, by any thread and without the connection's lock; only the
// few rows the compact form cannot tell apart from the nearest are then read
// from the table, within a short turn on the connection.
namespace quillora::database {

// What a search asks of a vector index.
struct VectorQuery {
    std::string index_name;
    std::vector<float> vector;
    std::int64_t k = 0;
    // The column whose value the index keeps beside each vector: its rows
    // are loaded by that value, so a search of a few groups loads only
    // those. A search that always names the same column shares one index
    // with the searches that name none.
    std::optional<std::string> group_column;
    // When given, only rows whose group column holds one of these texts
    // (compared exactly) are searched.
    std::optional<std::vector<std::string>> kept_groups;
};

// A scan could not answer for the moment it was made: a row it needs was
// changed by another connection, or its index was dropped or loaded again
// since. A search made now answers.
class StaleVectorScan : public Error {
public:
    using Error::Error;
};

struct VectorSnapshot;

// One exact search over the rows of one moment: the query, how many rows to
// take, and the rows of the searched groups as they were.
class VectorScan {
public:
    // The k rows nearest to the query by cosine distance, nearest first,
    // equal distances in rowid order, as they were when the scan was made,
    // each with its exact distance. Rows whose distance is undefined (a zero
    // vector) are never taken. Runs on any thread: inside an operation of
    // the calling thread it reads the table there, otherwise it takes a turn
    // on the connection for that. The connection must still be open. Throws
    // StaleVectorScan as said there, Error for an engine failure.
    std::vector<vectors::Neighbour> nearest() const;

private:
    friend class VectorIndex;
    VectorScan() = default;

    std::shared_ptr<const VectorSnapshot> snapshot_;
    std::vector<float> query_;
    std::size_t k_ = 0;
};

}  // namespace quillora::database
