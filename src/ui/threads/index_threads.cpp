#include "ui/threads/index_threads.h"

#include "core/error.h"
#include "core/text.h"
#include "services/database/rag_service.h"
#include "services/embeddings/embedder.h"

#include <filesystem>
#include <system_error>
#include <utility>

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
std::vector<std::string> chunk_texts_of(const std::vector<TextSegment>& segments) {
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
            emit complete(estimate.total_bytes, estimate.file_count, estimate.files);
        },
        [this](const std::string& message) { emit failed(message); },
        "The folder estimate stopped at an unknown failure");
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
    reporting_failure([this] { index_files(); }, [this](const std::string& message) { emit failed(message); },
                      "Indexing stopped at an unknown failure");
    _session.reset();
}

std::shared_ptr<const Embedder> IndexThread::open_session() const {
    // An embedder made for indexing, or with threads of its own (the
    // benchmarks compare settings), is used as it is given.
    if (!embedder->serves(embedding_runtime::SessionUse::QUESTIONS)) return embedder;
    try {
        return embedder->for_use(embedding_runtime::SessionUse::INDEXING);
    } catch (const Error&) {
        // The model file went since it was loaded (a download replacing
        // it): the loaded model's own session indexes, with its threads.
        return embedder;
    }
}

void IndexThread::index_files() {
    if (!embedder) throw Error("The embedding model is not loaded, so the folder cannot be indexed");
    _session = open_session();
    // Every run starts here, so a folder indexed again keeps only this run's chunks.
    rag->chunks().delete_by_resource(resource.id);

    std::int64_t total_bytes = 0;
    std::int64_t total_chunks = 0;
    const auto total = static_cast<std::int64_t>(paths.size());
    std::int64_t position = 0;  // the next file to begin
    auto stop_if_cancelled = [&] {
        if (!_cancelled.load()) return false;
        rag->chunks().delete_by_resource(resource.id);
        emit cancelled();
        return true;
    };
    while (position < total) {
        if (stop_if_cancelled()) return;
        ReadAhead group = read_ahead(static_cast<std::size_t>(position));
        // The group's chunks share runs of the model. Should that fail, each
        // file is embedded in its turn, so that the files before the one
        // that fails are stored as they would be one at a time.
        std::vector<std::vector<float>> vectors;
        bool each_alone = false;
        try {
            vectors = _session->embed_many(group.chunk_texts(), false);
        } catch (const std::exception&) {
            each_alone = true;
        }
        std::size_t offset = 0;
        for (const ReadFile& read : group.files) {
            if (stop_if_cancelled()) return;
            emit file_progress(file_name(read.path), position + 1, total);
            total_bytes += read.size;
            const std::vector<std::vector<float>> own =
                each_alone ? _session->embed_many(read.chunks, false)
                           : std::vector<std::vector<float>>(
                                 vectors.begin() + static_cast<std::ptrdiff_t>(offset),
                                 vectors.begin() + static_cast<std::ptrdiff_t>(offset + read.chunks.size()));
            offset += read.chunks.size();
            total_chunks += store(read, own);
            ++position;
        }
        if (group.failure) {
            // The file that could not be read fails in its turn, after the files before it.
            if (stop_if_cancelled()) return;
            emit file_progress(file_name(paths[static_cast<std::size_t>(position)]), position + 1, total);
            std::rethrow_exception(group.failure);
        }
    }
    emit complete(total_bytes, total, total_chunks);
}

std::vector<std::string> IndexThread::ReadAhead::chunk_texts() const {
    std::vector<std::string> texts;
    for (const ReadFile& read : files) texts.insert(texts.end(), read.chunks.begin(), read.chunks.end());
    return texts;
}

IndexThread::ReadAhead IndexThread::read_ahead(std::size_t first) const {
    ReadAhead group;
    std::size_t chunks = 0;
    for (std::size_t i = first; i < paths.size() && group.files.size() < GROUP_FILES && chunks < GROUP_CHUNKS; ++i) {
        if (i > first && _cancelled.load()) break;
        try {
            group.files.push_back(read_file(paths[i]));
        } catch (...) {
            group.failure = std::current_exception();
            break;
        }
        chunks += group.files.back().chunks.size();
    }
    return group;
}

IndexThread::ReadFile IndexThread::read_file(const std::string& path) const {
    ReadFile read{.path = path, .size = file_size_on_disk(path)};
    for (TextSegment& segment : scanner.extract_text_with_meta(path)) {
        if (!text::is_blank(segment.text)) read.segments.push_back(std::move(segment));
    }
    read.chunks = chunk_texts_of(read.segments);
    return read;
}

std::int64_t IndexThread::store(const ReadFile& read, const std::vector<std::vector<float>>& vectors) {
    if (read.segments.empty()) return 0;
    // The chunk store asks for one chunk's vector at a time, in chunk order,
    // and gets the ones embedded ahead, in that order.
    std::size_t next = 0;
    return rag->index_text_with_meta(resource.id, read.path, read.segments, [&](const std::string& chunk_text) {
        if (next < read.chunks.size() && read.chunks[next] == chunk_text) return vectors[next++];
        // A chunk the store cut otherwise is embedded by itself.
        return _session->embed(chunk_text, false);
    });
}

}  // namespace quillora
