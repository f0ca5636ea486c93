#pragma once

#include "models/records.h"
#include "models/text_segment.h"
#include "services/database/database.h"
#include "services/database/document_chunk_repository.h"
#include "services/database/resource_repository.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The retrieval service: document text cut into overlapping chunks, each
// stored with its embedding, and the chunks nearest to a query vector with
// the resources they belong to. The caller hands in the function that embeds
// a text; the service never computes an embedding itself. Lengths, positions
// and offsets count code points.
namespace quillora::database {

// Embeds one text as a vector of Database::EMBEDDING_DIMENSION floats.
using EmbeddingFunction = std::function<std::vector<float>(const std::string&)>;

// One cut of a text: the window [start, end) and its text with the
// whitespace at both ends removed.
struct ChunkPiece {
    std::string text;
    std::int64_t start = 0;
    std::int64_t end = 0;

    bool operator==(const ChunkPiece&) const = default;
};

// A search hit: the chunk (without its vector), its similarity to the query,
// and its resource, or none when the resource row is gone.
struct SearchResult {
    DocumentChunk chunk;
    double similarity = 0.0;
    std::optional<Resource> resource;

    bool operator==(const SearchResult&) const = default;
};

class RAGService {
public:
    static constexpr std::int64_t DEFAULT_CHUNK_SIZE = 1000;
    static constexpr std::int64_t DEFAULT_CHUNK_OVERLAP = 200;
    static constexpr std::int64_t DEFAULT_SEARCH_LIMIT = 10;
    // get_context formats the best CONTEXT_HITS hits within DEFAULT_CONTEXT_CHARS.
    static constexpr std::int64_t CONTEXT_HITS = 20;
    static constexpr std::int64_t DEFAULT_CONTEXT_CHARS = 16000;

    explicit RAGService(Database& db);

    // index_text_with_meta with the text as one segment without metadata.
    void index_text(const std::string& resource_id, const std::string& filepath, const std::string& text,
                    const EmbeddingFunction& embedding_fn, std::int64_t chunk_size = DEFAULT_CHUNK_SIZE,
                    std::int64_t chunk_overlap = DEFAULT_CHUNK_OVERLAP);

    // Chunks every segment, embeds each chunk (one call per chunk, in order,
    // on this thread) and stores the document's chunks as one batch with one
    // commit, also when there are none. Chunk indexes run on across the
    // segments; offsets start again with each segment. A failure of the
    // embedding function stores nothing. Returns the number of chunks.
    std::int64_t index_text_with_meta(const std::string& resource_id, const std::string& filepath,
                                      const std::vector<TextSegment>& segments, const EmbeddingFunction& embedding_fn,
                                      std::int64_t chunk_size = DEFAULT_CHUNK_SIZE,
                                      std::int64_t chunk_overlap = DEFAULT_CHUNK_OVERLAP);

    // The chunk store's hits, nearest first, each with its resource looked up.
    std::vector<SearchResult> search(const std::vector<float>& query_embedding,
                                     const std::optional<std::vector<std::string>>& resource_ids = std::nullopt,
                                     std::int64_t limit = DEFAULT_SEARCH_LIMIT);

    // The best hits as "[name]\n<chunk text>\n" pieces joined by "\n---\n",
    // stopping at the first piece that would take the pieces past
    // `max_chars`. Hits whose resource is gone are skipped.
    std::string get_context(const std::vector<float>& query_embedding, const std::vector<std::string>& resource_ids,
                            std::int64_t max_chars = DEFAULT_CONTEXT_CHARS);

    // The resource's chunks, then the resource row; its links to brains stay.
    void delete_resource(const std::string& resource_id);

    // Cuts one text into overlapping windows of `size` code points, each
    // ended after the last sentence boundary past its half when there is
    // one. Throws ValueError for a size below 1 or an overlap that would let
    // a window start fail to advance (at or above size, or size / 2 + 3).
    static std::vector<ChunkPiece> _chunk_text(std::string_view text, std::int64_t size, std::int64_t overlap);

    Database& db() { return db_; }
    ResourceRepository& resources() { return resources_; }
    DocumentChunkRepository& chunks() { return chunks_; }

private:
    Database& db_;
    ResourceRepository resources_;
    DocumentChunkRepository chunks_;
};

}  // namespace quillora::database
