#pragma once

#include "models/records.h"
#include "services/database/resource_repository.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quillora {

class Embedder;
class EmbedderLoader;
class ModelDownloadThread;
class WorkerThread;
namespace database {
class Database;
}

// Indexes the folders of brains in the background, one pipeline per folder:
// the estimate lists its files, the embedding model is looked for (and
// downloaded when missing), then an index run stores its chunks. The brain
// editor and the template wizard share the one indexer that the application
// controller owns.
//
// Stored status of a folder: PENDING until its run starts, INDEXING while the
// run is live, then INDEXED with size and file count, or FAILED with the
// error text when the estimate, the model download, the load of a freshly
// downloaded model or the run fails. A failed folder is never started again
// by itself.
//
// Every folder with a pipeline going is in a process-wide registry of live
// runs; a folder that reads INDEXING but is not in it was cut short by an
// earlier process and is indexed again from scratch.
//
// Every folder that finds the model missing, or there but not loadable,
// waits for one model download (the updater shares a download already
// running elsewhere in the program); all waiting folders start when it
// succeeds and fail when it fails.
//
// Runs use the model of `shared_model` when one is given (the application's,
// which its questions use too), waiting while it loads, so no second copy is
// ever loaded; without one the indexer keeps a loader of its own. Either
// way the model loads off the main thread. Each run opens, on its thread, a
// session of its own on that model's file with indexing's threads, which
// shares the model's tokenizer and ends with the run.
//
// Main thread only. Each worker is kept until it has finished; destroying the
// indexer cancels its runs and waits for its workers.
class FolderIndexer : public QObject {
    Q_OBJECT
public:
    explicit FolderIndexer(database::Database& db, EmbedderLoader* shared_model = nullptr, QObject* parent = nullptr);
    ~FolderIndexer() override;

    // Starts the folder's pipeline unless one is live already.
    void index_folder(const Resource& folder);

    // Every folder of the brain that is pending, or was left indexing by an
    // earlier process, and has no pipeline going gets one.
    void index_pending_folders(const std::string& brain_id);
    // The same for every stored brain, for start-up.
    void index_all_pending_folders();

    // Whether the folder has a pipeline going in this process.
    static bool is_live(const std::string& resource_id);

    // A folder that reads INDEXING without a live pipeline: its chunks are
    // deleted and it is stored (and returned) as PENDING. Anything else
    // comes back unchanged.
    Resource recover_if_interrupted(const Resource& resource);
    // A pending folder without a live pipeline.
    static bool needs_run(const Resource& resource);

    // The latest progress of the folder's live run: (current, total).
    std::optional<std::pair<std::int64_t, std::int64_t>> progress_of(const std::string& resource_id) const;

    // Workers of this indexer still running.
    int running_workers() const { return static_cast<int>(_workers.size()); }

signals:
    // The folder's stored status changed; pages rebuild what they show of it.
    void status_changed(const QString& resource_id);
    // The run began its current-th file of total.
    void file_progress(const QString& resource_id, qint64 current, qint64 total);

private:
    // One folder waiting for the model download: its record and its listing.
    struct WaitingFolder {
        Resource resource;
        std::vector<std::string> paths;
    };

    void _start_indexing(const Resource& resource);
    void _on_estimate_done(const Resource& resource, const std::vector<std::string>& paths);
    void _wait_for_model(const Resource& resource, const std::vector<std::string>& paths);
    void _on_model_downloaded(bool success, const QString& error);
    // `after_download`: the model was just downloaded, so one that cannot be loaded fails the folder.
    void _start_index_thread(const Resource& resource, const std::vector<std::string>& paths,
                             bool after_download = false);
    // A model that is there but cannot be loaded counts as missing once: a
    // download replaces it; after a download it fails the folder.
    void on_model_unloadable(const Resource& resource, const std::vector<std::string>& paths, bool after_download,
                             const std::string& why);
    void run_index(const Resource& resource, const std::vector<std::string>& paths,
                   std::shared_ptr<const Embedder> embedder);
    void _on_file_progress(const Resource& resource, std::int64_t current, std::int64_t total);
    void _on_index_done(const Resource& resource, std::int64_t total_bytes, std::int64_t file_count);
    void _on_index_cancelled(const Resource& resource);
    void _on_failed(const Resource& resource, const std::string& message);

    // Ends the folder's pipeline with a stored status.
    void finish(const Resource& resource, IndexStatus status, std::optional<std::int64_t> size_bytes = std::nullopt,
                std::optional<std::int64_t> file_count = std::nullopt,
                const std::optional<std::string>& error = std::nullopt);
    void store_status(const Resource& resource, IndexStatus status,
                      std::optional<std::int64_t> size_bytes = std::nullopt,
                      std::optional<std::int64_t> file_count = std::nullopt,
                      const std::optional<std::string>& error = std::nullopt);
    // Keeps the worker until it has finished, then lets it go.
    void keep_until_finished(WorkerThread* worker);

    database::Database& _db;
    std::unique_ptr<EmbedderLoader> _own_model;  // when no loader is shared with the indexer
    EmbedderLoader* _model;                      // the shared loader, or the indexer's own
    database::ResourceRepository _resource_repo;
    std::vector<WaitingFolder> _waiting;           // folders waiting for the model, in arrival order
    ModelDownloadThread* _model_thread = nullptr;  // the download they wait for; none when none runs
    // This indexer's live pipelines with their run's latest (current, total); (0, 0) before the first file.
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> _progress;
    std::set<WorkerThread*> _workers;  // every worker of this indexer that has not finished
};

}  // namespace quillora
