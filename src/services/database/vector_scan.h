#pragma once

#include "services/database/vector_math.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A vector search as the repositories run it: prepared inside an operation
// on the connection, scanned after it on a snapshot of the index's
// in-memory copy, by any thread and without the connection's lock.
namespace quillora::database {

// What a search asks of a vector index.
struct VectorQuery {
    std::string index_name;
    std::vector<float> vector;
    std::int64_t k = 0;
    // The column whose value the copy keeps beside each vector. A search
    // that always names the same column shares one copy with the searches
    // that name none.
    std::optional<std::string> group_column;
    // When given, only rows whose group column holds one of these texts
    // (compared exactly) are searched.
    std::optional<std::vector<std::string>> kept_groups;
};

struct VectorSnapshot;

// One exact search over the rows of one moment: the query, how many rows to
// take and which groups to keep.
class VectorScan {
public:
    // The k rows nearest to the query by cosine distance, nearest first,
    // equal distances in rowid order. Rows whose distance is undefined (a
    // zero vector) are never taken.
    std::vector<vectors::Neighbour> nearest() const;

private:
    friend class VectorIndex;
    VectorScan() = default;

    std::shared_ptr<const VectorSnapshot> snapshot_;
    std::vector<float> query_;
    std::size_t k_ = 0;
    // By group number: whether the rows of that group are searched. None
    // searches every row.
    std::optional<std::vector<unsigned char>> kept_groups_;
};

}  // namespace quillora::database
