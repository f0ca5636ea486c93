#pragma once

#include "models/records.h"
#include "services/database/database.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillora::database {

// A chunk found by a vector search, with 1 minus its cosine distance to the
// query (1.0 for the same direction, down to -1.0).
struct ScoredChunk {
    DocumentChunk chunk;
    double similarity = 0.0;

    bool operator==(const ScoredChunk&) const = default;
};

// The `document_chunks` table: the chunks of indexed documents with their
// embedding vectors, and the search for the chunks nearest to a query
// vector. No read returns a vector: chunks come back with an empty embedding.
class DocumentChunkRepository {
public:
    static constexpr std::int64_t DEFAULT_SEARCH_LIMIT = 10;

    explicit DocumentChunkRepository(Database& db);

    // Stores one chunk and returns it unchanged.
    DocumentChunk create(const DocumentChunk& chunk);
    // Stores the chunks in order as one operation with one commit; a failing
    // insert stores none of them.
    void create_many(const std::vector<DocumentChunk>& chunks);
    std::int64_t count_by_resource(const std::string& resource_id);
    // By chunk index; the order among equal indexes is not fixed.
    std::vector<DocumentChunk> get_by_resource(const std::string& resource_id);
    void delete_by_resource(const std::string& resource_id);
    // The `limit` chunks nearest to the query, nearest first. With a
    // non-empty `resource_ids`, the `limit` nearest among those resources'
    // chunks, however near the chunks of other resources are; none or an
    // empty list searches every chunk.
    std::vector<ScoredChunk> search(const std::vector<float>& query_embedding,
                                    std::int64_t limit = DEFAULT_SEARCH_LIMIT,
                                    const std::optional<std::vector<std::string>>& resource_ids = std::nullopt);

private:
    Database& db_;
    Connection& conn_;
};

}  // namespace quillora::database
