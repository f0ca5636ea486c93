#include "services/database/rag_service.h"

#include "core/error.h"
#include "core/text.h"

#include <algorithm>
#include <array>

namespace quillora::database {

namespace {

// Sentence boundaries, in the order they are tried: the first that
// qualifies wins, even when a later one lies further on in the window.
constexpr std::array<std::u32string_view, 4> SEPARATORS{U". ", U".\n", U"! ", U"? "};

constexpr std::string_view CONTEXT_JOIN = "\n---\n";

// A window that does not reach the end is at least `size` long without a
// boundary and at least size / 2 + 3 long with one (the boundary starts
// past the half mark and is two characters long); an overlap of that much
// would start the next window where this one started.
void check_chunk_parameters(std::int64_t size, std::int64_t overlap) {
    if (size < 1) throw ValueError("the chunk size must be at least 1, not " + std::to_string(size));
    const std::int64_t limit = std::min(size, size / 2 + 3);
    if (overlap >= limit) {
        throw ValueError("a chunk overlap of " + std::to_string(overlap) + " would never advance chunks of size " +
                         std::to_string(size) + "; it must stay below " + std::to_string(limit));
    }
}

// Where the window [start, start + size) ends: right after the last
// occurrence of the first separator that lies wholly inside it and starts
// past the window's half mark, or at start + size when none does.
std::int64_t window_end(std::u32string_view text, std::int64_t start, std::int64_t size) {
    const std::int64_t end = start + size;
    const std::u32string_view window = text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(size));
    for (const std::u32string_view separator : SEPARATORS) {
        const std::size_t found = window.rfind(separator);
        if (found == std::u32string_view::npos) continue;
        const std::int64_t position = start + static_cast<std::int64_t>(found);
        if (position > start + size / 2) return position + static_cast<std::int64_t>(separator.size());
    }
    return end;
}

}  // namespace

RAGService::RAGService(Database& db) : db_(db), resources_(db), chunks_(db) {}

void RAGService::index_text(const std::string& resource_id, const std::string& filepath, const std::string& text,
                            const EmbeddingFunction& embedding_fn, std::int64_t chunk_size,
                            std::int64_t chunk_overlap) {
    index_text_with_meta(resource_id, filepath, {TextSegment{.text = text, .meta = Json::object()}}, embedding_fn,
                         chunk_size, chunk_overlap);
}

std::int64_t RAGService::index_text_with_meta(const std::string& resource_id, const std::string& filepath,
                                              const std::vector<TextSegment>& segments,
                                              const EmbeddingFunction& embedding_fn, std::int64_t chunk_size,
                                              std::int64_t chunk_overlap) {
    check_chunk_parameters(chunk_size, chunk_overlap);
    std::vector<DocumentChunk> batch;
    std::int64_t chunk_index = 0;
    for (const TextSegment& segment : segments) {
        std::optional<Json> source_meta;
        if (!segment.meta.is_null() && !segment.meta.empty()) source_meta = segment.meta;
        for (ChunkPiece& piece : _chunk_text(segment.text, chunk_size, chunk_overlap)) {
            std::vector<float> embedding = embedding_fn(piece.text);
            batch.push_back(DocumentChunk{.resource_id = resource_id,
                                          .filepath = filepath,
                                          .chunk_index = chunk_index++,
                                          .start_char = piece.start,
                                          .end_char = piece.end,
                                          .text = std::move(piece.text),
                                          .embedding = std::move(embedding),
                                          .source_meta = source_meta});
        }
    }
    chunks_.create_many(batch);
    return static_cast<std::int64_t>(batch.size());
}

std::vector<SearchResult> RAGService::search(const std::vector<float>& query_embedding,
                                             const std::optional<std::vector<std::string>>& resource_ids,
                                             std::int64_t limit) {
    std::vector<SearchResult> results;
    for (ScoredChunk& hit : chunks_.search(query_embedding, limit, resource_ids)) {
        std::optional<Resource> resource = resources_.get(hit.chunk.resource_id);
        results.push_back(
            SearchResult{.chunk = std::move(hit.chunk), .similarity = hit.similarity, .resource = std::move(resource)});
    }
    return results;
}

std::string RAGService::get_context(const std::vector<float>& query_embedding,
                                    const std::vector<std::string>& resource_ids, std::int64_t max_chars) {
    std::string context;
    std::int64_t total = 0;
    for (const SearchResult& hit : search(query_embedding, resource_ids, CONTEXT_HITS)) {
        // A piece is headed by its resource's name; a hit whose resource was
        // deleted has none to show.
        if (!hit.resource) continue;
        const std::string piece = "[" + hit.resource->name + "]\n" + hit.chunk.text + "\n";
        const auto length = static_cast<std::int64_t>(text::length(piece));
        if (total + length > max_chars) break;
        if (!context.empty()) context += CONTEXT_JOIN;
        context += piece;
        total += length;
    }
    return context;
}

void RAGService::delete_resource(const std::string& resource_id) {
    chunks_.delete_by_resource(resource_id);
    resources_.delete_(resource_id);
}

std::vector<ChunkPiece> RAGService::_chunk_text(std::string_view text, std::int64_t size, std::int64_t overlap) {
    check_chunk_parameters(size, overlap);
    const std::u32string code_points = text::to_code_points(text);
    const std::u32string_view all(code_points);
    const auto length = static_cast<std::int64_t>(code_points.size());

    std::vector<ChunkPiece> pieces;
    std::int64_t start = 0;
    while (start < length) {
        // The last window is taken whole, without looking for a boundary.
        const std::int64_t end = start + size < length ? window_end(all, start, size) : length;
        const std::u32string_view window =
            text::strip(all.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
        if (!window.empty()) pieces.push_back(ChunkPiece{text::from_code_points(window), start, end});
        start = end < length ? end - overlap : length;
    }
    return pieces;
}

}  // namespace quillora::database
