#include "ui/folder_indexer.h"

#include "services/database/brain_repository.h"
#include "services/database/document_chunk_repository.h"
#include "services/database/rag_service.h"
#include "services/embeddings/embedder.h"
#include "services/files/scanner.h"
#include "services/updater.h"
#include "ui/threads/embedder_load_thread.h"
#include "ui/threads/index_threads.h"
#include "ui/threads/model_download_thread.h"

#include <filesystem>
#include <memory>
#include <system_error>

namespace quillora {

namespace {

// The folders whose pipeline runs in this process, whichever indexer runs
// it. Touched on the main thread only.
std::set<std::string>& live_runs() {
    static std::set<std::string> ids;
    return ids;
}

bool model_file_exists() {
    std::error_code ignored;
    return std::filesystem::exists(Embedder::model_path(), ignored);
}

// The models folder, into which the archive unpacks the model's own folder.
std::string models_folder() { return std::filesystem::path(Embedder::get_model_dir()).parent_path().string(); }

}  // namespace

FolderIndexer::FolderIndexer(database::Database& db, EmbedderLoader* shared_model, QObject* parent)
    : QObject(parent),
      _db(db),
      _own_model(shared_model ? nullptr : std::make_unique<EmbedderLoader>()),
      _model(shared_model ? shared_model : _own_model.get()),
      _resource_repo(db) {}

FolderIndexer::~FolderIndexer() {
    // No worker may outlive the database it writes to, and a running thread
    // is never destroyed: cancel the runs, then wait for every worker. A run
    // cut short here leaves its folder INDEXING, so the next start indexes it
    // again.
    for (WorkerThread* worker : _workers) {
        if (auto* run = qobject_cast<IndexThread*>(worker)) run->cancel();
    }
    for (WorkerThread* worker : _workers) {
        worker->disconnect(this);
        worker->wait();
        delete worker;
    }
    for (const auto& [id, progress] : _progress) live_runs().erase(id);
}

bool FolderIndexer::is_live(const std::string& resource_id) { return live_runs().contains(resource_id); }

bool FolderIndexer::needs_run(const Resource& resource) {
    return resource.resource_type == ResourceType::FOLDER && resource.index_status == IndexStatus::PENDING &&
           !is_live(resource.id);
}

Resource FolderIndexer::recover_if_interrupted(const Resource& resource) {
    if (resource.index_status != IndexStatus::INDEXING || is_live(resource.id)) return resource;
    database::DocumentChunkRepository(_db).delete_by_resource(resource.id);
    _resource_repo.update_index_status(resource.id, IndexStatus::PENDING);
    Resource recovered = resource;
    recovered.index_status = IndexStatus::PENDING;
    recovered.indexed_at.reset();
    recovered.index_error.reset();
    return recovered;
}

void FolderIndexer::index_folder(const Resource& folder) {
    if (folder.resource_type != ResourceType::FOLDER || is_live(folder.id)) return;
    _start_indexing(folder);
}

void FolderIndexer::index_pending_folders(const std::string& brain_id) {
    for (const Resource& stored : _resource_repo.get_by_brain(brain_id)) {
        const Resource resource = recover_if_interrupted(stored);
        if (needs_run(resource)) index_folder(resource);
    }
}

void FolderIndexer::index_all_pending_folders() {
    for (const Brain& brain : database::BrainRepository(_db).get_all()) index_pending_folders(brain.id);
}

std::optional<std::pair<std::int64_t, std::int64_t>> FolderIndexer::progress_of(const std::string& resource_id) const {
    const auto found = _progress.find(resource_id);
    if (found == _progress.end() || found->second.second == 0) return std::nullopt;
    return found->second;
}

// ---- the pipeline of one folder ----

void FolderIndexer::_start_indexing(const Resource& resource) {
    live_runs().insert(resource.id);
    _progress[resource.id] = {0, 0};
    auto* estimate = new EstimateThread(resource.path, FileScanner());
    connect(estimate, &EstimateThread::complete, this,
            [this, resource](std::int64_t, std::int64_t, const std::vector<std::string>& paths) {
                _on_estimate_done(resource, paths);
            });
    connect(estimate, &EstimateThread::failed, this,
            [this, resource](const std::string& message) { _on_failed(resource, message); });
    keep_until_finished(estimate);
    estimate->start();
}

void FolderIndexer::_on_estimate_done(const Resource& resource, const std::vector<std::string>& paths) {
    if (model_file_exists()) {
        _start_index_thread(resource, paths);
    } else {
        _wait_for_model(resource, paths);
    }
}

void FolderIndexer::_wait_for_model(const Resource& resource, const std::vector<std::string>& paths) {
    _waiting.push_back({resource, paths});
    if (_model_thread) return;  // already on its way; this folder starts with the others
    _model_thread = new ModelDownloadThread(Updater(), models_folder());
    connect(_model_thread, &ModelDownloadThread::download_finished, this,
            [this](bool success, const QString& error) { _on_model_downloaded(success, error); });
    keep_until_finished(_model_thread);
    _model_thread->start();
}

void FolderIndexer::_on_model_downloaded(bool success, const QString& error) {
    _model_thread = nullptr;
    const std::vector<WaitingFolder> waiting = std::exchange(_waiting, {});
    for (const WaitingFolder& folder : waiting) {
        if (success) {
            _start_index_thread(folder.resource, folder.paths, true);
        } else {
            finish(folder.resource, IndexStatus::FAILED, std::nullopt, std::nullopt,
                   "The embedding model could not be downloaded: " + error.toStdString());
        }
    }
}

void FolderIndexer::_start_index_thread(const Resource& resource, const std::vector<std::string>& paths,
                                        bool after_download) {
    _model->load();
    _model->when_loaded(this, [this, resource, paths, after_download](std::shared_ptr<const Embedder> model) {
        if (model)
            run_index(resource, paths, std::move(model));
        else
            on_model_unloadable(resource, paths, after_download, _model->load_error());
    });
}

void FolderIndexer::on_model_unloadable(const Resource& resource, const std::vector<std::string>& paths,
                                        bool after_download, const std::string& why) {
    if (!after_download) {
        _wait_for_model(resource, paths);
        return;
    }
    finish(resource, IndexStatus::FAILED, std::nullopt, std::nullopt,
           "The embedding model could not be loaded: " + why);
}

void FolderIndexer::run_index(const Resource& resource, const std::vector<std::string>& paths,
                              std::shared_ptr<const Embedder> embedder) {
    store_status(resource, IndexStatus::INDEXING);
    auto* run = new IndexThread(resource, paths, std::move(embedder), FileScanner(),
                                std::make_unique<database::RAGService>(_db));
    connect(run, &IndexThread::file_progress, this,
            [this, resource](const std::string&, std::int64_t current, std::int64_t total) {
                _on_file_progress(resource, current, total);
            });
    connect(run, &IndexThread::complete, this,
            [this, resource](std::int64_t total_bytes, std::int64_t file_count, std::int64_t) {
                _on_index_done(resource, total_bytes, file_count);
            });
    connect(run, &IndexThread::cancelled, this, [this, resource] { _on_index_cancelled(resource); });
    connect(run, &IndexThread::failed, this,
            [this, resource](const std::string& message) { _on_failed(resource, message); });
    keep_until_finished(run);
    run->start();
}

void FolderIndexer::_on_file_progress(const Resource& resource, std::int64_t current, std::int64_t total) {
    _progress[resource.id] = {current, total};
    emit file_progress(QString::fromStdString(resource.id), current, total);
}

void FolderIndexer::_on_index_done(const Resource& resource, std::int64_t total_bytes, std::int64_t file_count) {
    finish(resource, IndexStatus::INDEXED, total_bytes, file_count);
}

void FolderIndexer::_on_index_cancelled(const Resource& resource) { finish(resource, IndexStatus::PENDING); }

void FolderIndexer::_on_failed(const Resource& resource, const std::string& message) {
    finish(resource, IndexStatus::FAILED, std::nullopt, std::nullopt, message);
}

void FolderIndexer::finish(const Resource& resource, IndexStatus status, std::optional<std::int64_t> size_bytes,
                           std::optional<std::int64_t> file_count, const std::optional<std::string>& error) {
    live_runs().erase(resource.id);
    _progress.erase(resource.id);
    store_status(resource, status, size_bytes, file_count, error);
}

void FolderIndexer::store_status(const Resource& resource, IndexStatus status, std::optional<std::int64_t> size_bytes,
                                 std::optional<std::int64_t> file_count, const std::optional<std::string>& error) {
    _resource_repo.update_index_status(resource.id, status, size_bytes, file_count, error);
    emit status_changed(QString::fromStdString(resource.id));
}

void FolderIndexer::keep_until_finished(WorkerThread* worker) {
    _workers.insert(worker);
    connect(worker, &QThread::finished, this, [this, worker] {
        _workers.erase(worker);
        worker->deleteLater();
    });
}

}  // namespace quillora
