#include "ui/threads/index_threads.h"

#include "core/error.h"
#include "core/text.h"
#include "services/embedder.h"
#include "services/database/rag_service.h"

#include <filesystem>
#include <utility>
#include <system_error>

namespace quillora {

namespace {

std::int64_t file_size_on_disk(const std::string& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error) throw Error("Cannot read the size of " + path + ": " + error.message());
    return static_cast<std::int64_t>(size);
}

std::string file_name(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// The chunk texts the chunk store cuts from the segments, in its order.
std::vector<std::string> chunk_texts(const std::vector<TextSegment>& segments) {
    std::vector<std::string> texts;
    for (const TextSegment& segment : segments) {
        for (database::ChunkPiece& piece : database::RAGService::_chunk_text(
                 segment.text, database::RAGService::DEFAULT_CHUNK_SIZE, database::RAGService::DEFAULT_CHUNK_OVERLAP)) {
            texts.push_back(std::move(piece.text));
        }
    }
    return texts;
}

// Runs a thread's job and hands any failure to `fail` as its message: the
// owner shows it, for the failure is the job's result, not a fault of the
// program, and so never reaches a crash report.
template <class Job, class Fail>
void reporting_failure(Job job, Fail fail, const char* unknown_failure) {
    try {
        job();
    } catch (const std::exception& failure) {
        fail(failure.what());
    } catch (...) {
        fail(unknown_failure);
    }
}

}  // namespace

EstimateThread::EstimateThread(std::string path, FileScanner scanner)
    : path(std::move(path)), scanner(std::move(scanner)) {}

void EstimateThread::work() {
    reporting_failure(
        [this] {
            const FolderEstimate estimate = scanner.estimate_folder_size(path);
            Q_EMIT complete(estimate.total_bytes, estimate.file_count, estimate.files);
        },
        [this](const std::string& message) { Q_EMIT failed(message); }, "The folder estimate stopped at an unknown failure");
}

EmbedderLoadThread::EmbedderLoadThread(embedding_runtime::SessionUse use) : use_(use) {}

std::shared_ptr<const Embedder> EmbedderLoadThread::take() { return std::exchange(embedder_, nullptr); }

void EmbedderLoadThread::work() {
    reporting_failure(
        [this] {
            embedder_ = std::make_shared<const Embedder>(use_);
            Q_EMIT loaded();
        },
        [this](const std::string& message) { Q_EMIT failed(message); }, "The embedding model could not be loaded");
}

IndexThread::IndexThread(Resource resource, std::vector<std::string> paths, std::shared_ptr<const Embedder> embedder,
                         FileScanner scanner, std::unique_ptr<database::RAGService> rag)
    : resource(std::move(resource)),
      paths(std::move(paths)),
      embedder(std::move(embedder)),
      scanner(std::move(scanner)),
      rag(std::move(rag)) {}

IndexThread::~IndexThread() = default;

void IndexThread::cancel() { _cancelled.store(true); }

void IndexThread::work() {
    // The owner marks the resource failed with this message.
    reporting_failure([this] { index_files(); }, [this](const std::string& message) { Q_EMIT failed(message); },
                      "Indexing stopped at an unknown failure");
}

void IndexThread::index_files() {
    if (!embedder) throw Error("The embedding model is not loaded, so the folder cannot be indexed");
    // Every run starts here, so a folder indexed again keeps only this run's chunks.
    rag->chunks().delete_by_resource(resource.id);

    std::int64_t total_bytes = 0;
    std::int64_t total_chunks = 0;
    const auto total = static_cast<std::int64_t>(paths.size());
    for (std::int64_t i = 0; i < total; ++i) {
        const std::string& path = paths[static_cast<std::size_t>(i)];
        if (_cancelled.load()) {
            rag->chunks().delete_by_resource(resource.id);
            Q_EMIT cancelled();
            return;
        }
        Q_EMIT file_progress(file_name(path), i + 1, total);
        total_bytes += file_size_on_disk(path);
        total_chunks += index_file(path);
    }
    Q_EMIT complete(total_bytes, total, total_chunks);
}

std::int64_t IndexThread::index_file(const std::string& path) {
    std::vector<TextSegment> kept;
    for (TextSegment& segment : scanner.extract_text_with_meta(path)) {
        if (!text::is_blank(segment.text)) kept.push_back(std::move(segment));
    }
    if (kept.empty()) return 0;
    // The chunk store asks for one chunk's vector at a time, in chunk order;
    // the file's chunks are embedded together first, in as few runs of the
    // model as they fit, and handed out in that order.
    const std::vector<std::string> chunks = chunk_texts(kept);
    const std::vector<std::vector<float>> vectors = embedder->embed_many(chunks, false);
    std::size_t next = 0;
    return rag->index_text_with_meta(resource.id, path, kept, [&](const std::string& chunk_text) {
        if (next < chunks.size() && chunks[next] == chunk_text) return vectors[next++];
        // A chunk the store cut otherwise is embedded by itself.
        return embedder->embed(chunk_text, false);
    });
}

}  // namespace quillora
