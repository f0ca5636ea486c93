#include "services/database/document_chunk_repository.h"

#include "core/json.h"
#include "services/database/repository_support.h"
#include "services/database/row_mapping.h"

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

// Every chunk: the index's `limit` nearest rows. Parameters: the query (for
// the distance), the query again (for the index), k.
constexpr const char* SEARCH_ALL_CHUNKS =
    "SELECT dc.id, dc.resource_id, dc.filepath, dc.chunk_index, "
    "dc.start_char, dc.end_char, dc.text, dc.source_meta, dc.created_at, "
    "vector_distance_cos(dc.embedding, vector32(?)) as distance "
    "FROM vector_top_k('idx_chunks_embedding', vector32(?), ?) as vtk "
    "JOIN document_chunks dc ON dc.rowid = vtk.id "
    "ORDER BY distance ASC";

// A list of resources is searched in two steps, both exact. First the
// index's 2 x limit nearest rows of the whole table, kept when they belong to
// the listed resources: when that leaves `limit` chunks, no chunk of the
// listed resources can be nearer than them. Parameters: the query, the query
// again, k, one per id.
constexpr const char* SEARCH_NEAREST_LISTED_HEAD =
    "SELECT dc.id, dc.resource_id, dc.filepath, dc.chunk_index, "
    "dc.start_char, dc.end_char, dc.text, dc.source_meta, dc.created_at, "
    "vector_distance_cos(dc.embedding, vector32(?)) as distance "
    "FROM vector_top_k('idx_chunks_embedding', vector32(?), ?) as vtk "
    "JOIN document_chunks dc ON dc.rowid = vtk.id "
    "WHERE dc.resource_id IN (";
constexpr const char* SEARCH_NEAREST_LISTED_TAIL =
    ") "
    "ORDER BY distance ASC";
// Otherwise other resources' chunks are nearer, and the listed resources'
// chunks are ranked among themselves. Parameters: the query, one per id, the
// limit. Rows without a distance (no vector, or a zero vector) sort last and
// are dropped, as the index never yields them.
constexpr const char* SEARCH_ALL_LISTED_HEAD =
    "SELECT id, resource_id, filepath, chunk_index, "
    "start_char, end_char, text, source_meta, created_at, "
    "vector_distance_cos(embedding, vector32(?)) as distance "
    "FROM document_chunks "
    "WHERE resource_id IN (";
constexpr const char* SEARCH_ALL_LISTED_TAIL =
    ") "
    "ORDER BY distance ASC NULLS LAST "
    "LIMIT ?";
// How many of the index's nearest rows the first step takes, per hit wanted.
constexpr std::int64_t CANDIDATES_PER_HIT = 2;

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
            json::dumps(json_array(chunk.embedding)),
            source_meta_text(chunk.source_meta),
            dt_to_str(chunk.created_at)};
}

ScoredChunk scored_chunk(const Row& row) {
    const std::vector<Value>& values = row.values();
    const Row chunk_columns(std::vector<Value>(values.begin(), values.begin() + CHUNK_COLUMNS));
    return ScoredChunk{.chunk = row_to_chunk(chunk_columns), .similarity = 1.0 - row[CHUNK_COLUMNS].as_real()};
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
    return conn_.run([&](Operation& op) {
        return (*op.execute(COUNT_RESOURCE_CHUNKS, {resource_id}).fetch_one())[0].as_integer();
    });
}

std::vector<DocumentChunk> DocumentChunkRepository::get_by_resource(const std::string& resource_id) {
    return conn_.run([&](Operation& op) {
        return decode_rows(op.execute(SELECT_RESOURCE_CHUNKS, {resource_id}).fetch_all(), row_to_chunk);
    });
}

void DocumentChunkRepository::delete_by_resource(const std::string& resource_id) {
    conn_.run([&](Operation& op) { op.execute(DELETE_RESOURCE_CHUNKS, {resource_id}); });
}

std::vector<ScoredChunk> DocumentChunkRepository::search(const std::vector<float>& query_embedding,
                                                         std::int64_t limit,
                                                         const std::optional<std::vector<std::string>>& resource_ids) {
    const std::string query = json::dumps(json_array(query_embedding));
    const bool filtered = resource_ids.has_value() && !resource_ids->empty();

    const std::vector<Row> rows = conn_.run([&](Operation& op) {
        if (!filtered) return op.execute(SEARCH_ALL_CHUNKS, {query, query, limit}).fetch_all();

        const std::string places = placeholder_list(resource_ids->size());
        std::vector<Value> parameters{query, query, CANDIDATES_PER_HIT * limit};
        parameters.insert(parameters.end(), resource_ids->begin(), resource_ids->end());
        std::vector<Row> nearest =
            op.execute(SEARCH_NEAREST_LISTED_HEAD + places + SEARCH_NEAREST_LISTED_TAIL, parameters).fetch_all();
        if (static_cast<std::int64_t>(nearest.size()) >= limit) return nearest;

        parameters = {query};
        parameters.insert(parameters.end(), resource_ids->begin(), resource_ids->end());
        parameters.emplace_back(limit);
        return op.execute(SEARCH_ALL_LISTED_HEAD + places + SEARCH_ALL_LISTED_TAIL, parameters).fetch_all();
    });

    std::vector<ScoredChunk> hits;
    const auto kept = static_cast<std::size_t>(std::max<std::int64_t>(limit, 0));
    for (const Row& row : rows) {
        if (hits.size() == kept || row[CHUNK_COLUMNS].is_null()) break;
        hits.push_back(scored_chunk(row));
    }
    return hits;
}

}  // namespace quillora::database
