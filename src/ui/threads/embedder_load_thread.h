#pragma once

#include "core/worker_thread.h"

#include <QObject>

#include <functional>
#include <future>
#include <memory>
#include <string>

namespace quillora {

class Embedder;

// The embedding model as a worker gets it: loaded (or none, while the model
// is not installed), or still being loaded, which the worker then waits for
// on its own thread. Copies share the one model.
class EmbedderHandle {
public:
    using Outcome = std::shared_future<std::shared_ptr<const Embedder>>;

    // A model loaded, or none: converts implicitly, so a model is a handle.
    EmbedderHandle(std::shared_ptr<const Embedder> loaded = nullptr) : _loaded(std::move(loaded)) {}
    EmbedderHandle(std::nullptr_t) {}
    explicit EmbedderHandle(Outcome loading) : _outcome(std::move(loading)) {}

    // The model; waits while it is being loaded. None when the model is not
    // installed or could not be loaded.
    std::shared_ptr<const Embedder> get() const;
    // Whether get() would wait now.
    bool is_loading() const;

private:
    std::shared_ptr<const Embedder> _loaded;
    Outcome _outcome;  // valid only for a model still being loaded
};

// Loads the embedding model from its folder, off the main thread. Its
// outcome is ready before the job ends, in every case: the model, or none
// when it could not be loaded (a failure other than the model's own goes on
// to the failure handler as well). Workers that need the model wait for
// `outcome()` on their own threads; its owner learns of the end from
// `finished`.
class EmbedderLoadThread : public WorkerThread {
    Q_OBJECT
public:
    EmbedderLoadThread();
    ~EmbedderLoadThread() override;

    EmbedderHandle::Outcome outcome() const { return _outcome; }
    // Why the model could not be loaded; read once the thread has finished.
    const std::string& failure() const { return _failure; }

protected:
    void work() override;

private:
    std::promise<std::shared_ptr<const Embedder>> _promise;
    std::string _failure;
    const EmbedderHandle::Outcome _outcome;
};

// The process's one embedding model, loaded on an EmbedderLoadThread, one
// load at a time. Main thread only.
class EmbedderLoader : public QObject {
    Q_OBJECT
public:
    explicit EmbedderLoader(QObject* parent = nullptr);
    ~EmbedderLoader() override;

    // Starts a load from the model folder, unless the model is loaded or a
    // load runs. While the loader is held the load only waits to start; it
    // counts as running all the same, so workers wait for it.
    void load();
    // Holds back the loads asked for from now on, until release().
    void hold();
    void release();
    bool is_loading() const { return _thread != nullptr; }
    // The last load found a model file it could not load, and none loaded
    // since: the model counts as missing.
    bool load_failed() const { return _failed; }
    // Why the last load failed.
    const std::string& load_error() const { return _error; }
    // The loaded model; none while it is missing or still loading.
    const std::shared_ptr<const Embedder>& embedder() const { return _embedder; }
    // The model for a worker: the one loaded, or the running load's.
    EmbedderHandle handle() const;
    // Runs `use` with the model as soon as no load runs: at once when none
    // does, else on the main thread once the load (and any load started
    // right after it) has ended, unless `context` is gone by then.
    void when_loaded(QObject* context, std::function<void(std::shared_ptr<const Embedder>)> use);

signals:
    // A load ended; `loaded` tells whether the model is there now.
    void load_finished(bool loaded);

private:
    void on_load_ended();

    std::unique_ptr<EmbedderLoadThread> _thread;  // the running (or held) load; none between loads
    bool _held = false;
    std::shared_ptr<const Embedder> _embedder;
    bool _failed = false;
    std::string _error;
};

}  // namespace quillora
