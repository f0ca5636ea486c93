#pragma once

#include "core/worker_thread.h"
#include "models/records.h"
#include "models/text_segment.h"
#include "services/files/scanner.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

// The two threads that add a folder to a brain away from the GUI thread: the
// estimate walks the folder once, the index run then reads, embeds and stores
// the files it found, one at a time.
namespace quillora {

class Embedder;
namespace database {
class RAGService;
}

// Walks one folder and reports its indexable files with their total size.
// A walk that fails (an unreadable .gitignore) ends with `failed`, so its
// owner never waits for an estimate that will not come.
class EstimateThread : public WorkerThread {
    Q_OBJECT
public:
    EstimateThread(std::string path, FileScanner scanner);

    const std::string path;
    const FileScanner scanner;

signals:
    // The scanner's estimate, unchanged.
    void complete(std::int64_t total_bytes, std::int64_t file_count, const std::vector<std::string>& paths);
    // The walk stopped at a failure; no estimate follows.
    void failed(const std::string& message);

protected:
    void work() override;
};

// Indexes the listed files of a folder resource into the chunk store. A run
// first removes the chunks that earlier runs stored under the resource, so
// indexing a folder again never leaves duplicates. It owns the embedder and
// chunk store it is given and shares the embedder, which stays loaded while
// the run uses it however the application replaces its own. Given the
// embedder questions use, the run embeds through a session of its own on
// the embedder's model file, with more threads than questions get (the
// embedder's own session when the file can no longer be opened); any other
// embedder it uses as given. Without an embedder the run fails at once and
// touches nothing.
class IndexThread : public WorkerThread {
    Q_OBJECT
public:
    IndexThread(Resource resource, std::vector<std::string> paths, std::shared_ptr<const Embedder> embedder,
                FileScanner scanner, std::unique_ptr<database::RAGService> rag);
    ~IndexThread() override;

    // Asks the run to stop before its next file; returns at once. Safe from
    // any thread. A file already begun is finished, so a cancel during the
    // last file lets the run complete.
    void cancel();

    const Resource resource;
    const std::vector<std::string> paths;
    const std::shared_ptr<const Embedder> embedder;
    const FileScanner scanner;
    const std::unique_ptr<database::RAGService> rag;

signals:
    // Before each file: its name (the last component of its path), its
    // position counted from 1 and the number of paths.
    void file_progress(const std::string& name, std::int64_t position, std::int64_t total);
    // After the last file: the files' sizes summed, the number of paths
    // (files without text included) and the number of chunks stored.
    void complete(std::int64_t total_bytes, std::int64_t file_count, std::int64_t total_chunks);
    // The run stopped at a file boundary after `cancel`; the resource's
    // chunks are deleted.
    void cancelled();
    // The run stopped at a failure; chunks of the files finished before stay.
    void failed(const std::string& message);

protected:
    void work() override;
    // Quitting cancels the run like `cancel`.
    void request_stop() override { cancel(); }

private:
    // Small files are read ahead of their turn until their chunks fill a
    // run of the model, so that they share runs as a large file's chunks
    // do. Each file is still begun (its file_progress), stored and counted
    // in its turn, and cancel is still looked at before each.
    static constexpr std::size_t GROUP_FILES = 16;
    static constexpr std::size_t GROUP_CHUNKS = 16;

    // A file read ahead: its size, the segments it keeps and the texts of
    // the chunks the store will cut from them.
    struct ReadFile {
        std::string path;
        std::int64_t size = 0;
        std::vector<TextSegment> segments;
        std::vector<std::string> chunks;
    };
    // The files read ahead together, and the failure of the file after
    // them that could not be read, if one could not.
    struct ReadAhead {
        std::vector<ReadFile> files;
        std::exception_ptr failure;
        std::vector<std::string> chunk_texts() const;
    };

    void index_files();
    std::shared_ptr<const Embedder> open_session() const;
    ReadAhead read_ahead(std::size_t first) const;
    ReadFile read_file(const std::string& path) const;
    std::int64_t store(const ReadFile& read, const std::vector<std::vector<float>>& vectors);

    // The model the run embeds with: a session of indexing's threads on
    // `embedder`'s file, opened when the run starts and closed when it ends.
    std::shared_ptr<const Embedder> _session;
    std::atomic<bool> _cancelled{false};
};

}  // namespace quillora
