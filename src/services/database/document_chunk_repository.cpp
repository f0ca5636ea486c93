#include "services/database/document_chunk_repository.h"

#include "core/error.h"
#include "core/json.h"
#include "services/database/repository_support.h"
#include "services/database/row_mapping.h"
#include "services/database/vector_math.h"

#include <algorithm>

namespace quillora::database {

namespace {

constexpr const char* INSERT_CHUNK =
    "INSERT INTO document_chunks (id, resource_id, filepath, chunk_index, "
    "start_char, end_char, text, embedding, "
    "source_meta, created_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, vector32(?), ?, ?)";
constexpr const char* COUNT_RESOURCE_CHUNKS = "SELECT COUNT(*) FROM document_chunks WHERE resource_id = ?";
constexpr const char* SELECT_RESOURCE_CHUNKS =
    "SELECT id, resource_id, filepath, chunk_index, start_char, end_char, text, source_meta, created_at "
    "FROM document_chunks WHERE resource_id = ? ORDER BY chunk_index";
constexpr const char* DELETE_RESOURCE_CHUNKS = "DELETE FROM document_chunks WHERE resource_id = ?";

// A search scans the in-memory form of this index, which groups the chunks
// by their resource, so a search of some resources loads and reads only
// their chunks.
constexpr const char* CHUNK_INDEX = "idx_chunks_embedding";
constexpr const char* CHUNK_RESOURCE_COLUMN = "resource_id";

// A chunk the scan found, with its distance computed again from the stored
// vector. Parameters: the query, the chunk's rowid.
constexpr const char* SELECT_SCANNED_CHUNK =
    "SELECT id, resource_id, filepath, chunk_index, "
    "start_char, end_char, text, source_meta, created_at, "
    "vector_distance_cos(embedding, ?) "
    "FROM document_chunks WHERE rowid = ?";

// How often a search scans in between two operations before it runs whole
// inside one: a try fails only when a chunk it found changed between its
// scan and the reading of that chunk.
constexpr int SCANS_BETWEEN_OPERATIONS = 3;

constexpr std::size_t CHUNK_COLUMNS = 9;

// A chunk's source metadata is NULL when it is none or an empty map.
std::optional<std::string> source_meta_text(const std::optional<Json>& source_meta) {
    if (!source_meta || source_meta->empty()) return std::nullopt;
    return json::dumps(*source_meta);
}

std::vector<Value> insert_parameters(const DocumentChunk& chunk) {
    return {chunk.id,
            chunk.resource_id,
            chunk.filepath,
            chunk.chunk_index,
            chunk.start_char,
            chunk.end_char,
            chunk.text,
            vectors::to_blob(chunk.embedding),
            source_meta_text(chunk.source_meta),
            dt_to_str(chunk.created_at)};
}

ScoredChunk scored_chunk(const Row& row) {
    const std::vector<Value>& values = row.values();
    const Row chunk_columns(std::vector<Value>(values.begin(), values.begin() + CHUNK_COLUMNS));
    return ScoredChunk{.chunk = row_to_chunk(chunk_columns), .similarity = 1.0 - row[CHUNK_COLUMNS].as_real()};
}

// The chunks of the scanned rows in scan order, or none when one of them
// changed after the scan: gone, holding another vector, or (for a search of
// some resources) moved to a resource not listed.
std::optional<std::vector<ScoredChunk>> read_scanned_chunks(Operation& op,
                                                            const std::vector<vectors::Neighbour>& nearest,
                                                            const Value& query,
                                                            const std::optional<std::vector<std::string>>& listed) {
    std::vector<ScoredChunk> hits;
    hits.reserve(nearest.size());
    for (const vectors::Neighbour& neighbour : nearest) {
        const std::optional<Row> row = op.execute(SELECT_SCANNED_CHUNK, {query, neighbour.id}).fetch_one();
        if (!row || (*row)[CHUNK_COLUMNS].is_null() || (*row)[CHUNK_COLUMNS].as_real() != neighbour.distance) {
            return std::nullopt;
        }
        ScoredChunk hit = scored_chunk(*row);
        if (listed && std::find(listed->begin(), listed->end(), hit.chunk.resource_id) == listed->end()) {
            return std::nullopt;
        }
        hits.push_back(std::move(hit));
    }
    return hits;
}

}  // namespace

DocumentChunkRepository::DocumentChunkRepository(Database& db) : db_(db), conn_(db.conn()) {}

DocumentChunk DocumentChunkRepository::create(const DocumentChunk& chunk) {
    const std::vector<Value> parameters = insert_parameters(chunk);
    conn_.run([&](Operation& op) { op.execute(INSERT_CHUNK, parameters); });
    return chunk;
}

void DocumentChunkRepository::create_many(const std::vector<DocumentChunk>& chunks) {
    std::vector<std::vector<Value>> batch;
    batch.reserve(chunks.size());
    for (const DocumentChunk& chunk : chunks) batch.push_back(insert_parameters(chunk));
    conn_.run([&](Operation& op) {
        for (const std::vector<Value>& parameters : batch) op.execute(INSERT_CHUNK, parameters);
    });
}

std::int64_t DocumentChunkRepository::count_by_resource(const std::string& resource_id) {
    return conn_.run(
        [&](Operation& op) { return (*op.execute(COUNT_RESOURCE_CHUNKS, {resource_id}).fetch_one())[0].as_integer(); });
}

std::vector<DocumentChunk> DocumentChunkRepository::get_by_resource(const std::string& resource_id) {
    return conn_.run([&](Operation& op) {
        return decode_rows(op.execute(SELECT_RESOURCE_CHUNKS, {resource_id}).fetch_all(), row_to_chunk);
    });
}

void DocumentChunkRepository::delete_by_resource(const std::string& resource_id) {
    conn_.run([&](Operation& op) { op.execute(DELETE_RESOURCE_CHUNKS, {resource_id}); });
}

// The scan runs between two short operations, so that no other operation
// waits for it: the first takes a snapshot of the index, the second reads the
// chunks found; in between, the scan takes a short turn of its own to measure
// its few candidates exactly. Its result is the exact search of the
// snapshot's moment, as long as the chunks found are still there as they
// were; when one is not (or the scan cannot answer for its moment any more),
// the search starts again at a later moment.
std::vector<ScoredChunk> DocumentChunkRepository::search(const std::vector<float>& query_embedding, std::int64_t limit,
                                                         const std::optional<std::vector<std::string>>& resource_ids) {
    VectorQuery query{.index_name = CHUNK_INDEX,
                      .vector = query_embedding,
                      .k = limit,
                      .group_column = CHUNK_RESOURCE_COLUMN,
                      .kept_groups = std::nullopt};
    if (resource_ids && !resource_ids->empty()) query.kept_groups = *resource_ids;
    const Value query_blob = vectors::to_blob(query_embedding);

    for (int attempt = 0; attempt < SCANS_BETWEEN_OPERATIONS; ++attempt) {
        const VectorScan scan = conn_.run([&](Operation& op) { return op.vector_scan(query); });
        std::vector<vectors::Neighbour> nearest;
        try {
            nearest = scan.nearest();
        } catch (const StaleVectorScan&) {
            continue;
        }
        if (nearest.empty()) return {};
        std::optional<std::vector<ScoredChunk>> hits =
            conn_.run([&](Operation& op) { return read_scanned_chunks(op, nearest, query_blob, query.kept_groups); });
        if (hits) return std::move(*hits);
    }
    return conn_.run([&](Operation& op) {
        std::optional<std::vector<ScoredChunk>> hits =
            read_scanned_chunks(op, op.vector_scan(query).nearest(), query_blob, query.kept_groups);
        if (!hits) throw Error("the chunks found by a search changed within its operation");
        return std::move(*hits);
    });
}

}  // namespace quillora::database
