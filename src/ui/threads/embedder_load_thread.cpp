#include "ui/threads/embedder_load_thread.h"

#include "core/error.h"
#include "services/embeddings/embedder.h"

#include <utility>

namespace quillora {

std::shared_ptr<const Embedder> EmbedderHandle::get() const { return _outcome.valid() ? _outcome.get() : _loaded; }

bool EmbedderHandle::is_loading() const {
    return _outcome.valid() && _outcome.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

EmbedderLoadThread::EmbedderLoadThread() : _outcome(_promise.get_future().share()) {}

EmbedderLoadThread::~EmbedderLoadThread() = default;

void EmbedderLoadThread::work() {
    std::shared_ptr<const Embedder> loaded;
    try {
        loaded = std::make_shared<const Embedder>();
    } catch (const Error& error) {
        // A model file that is there but cannot be loaded (a half-unpacked
        // or damaged archive) counts as missing: a download replaces it.
        _failure = error.what();
    } catch (...) {
        _failure = "the embedding model failed to load";
        // Whoever waits goes on without the model.
        _promise.set_value(nullptr);
        throw;
    }
    _promise.set_value(std::move(loaded));
}

EmbedderLoader::EmbedderLoader(QObject* parent) : QObject(parent) {}

// A load still running is waited for: a running thread is never destroyed.
// One held back never starts; it goes without having run.
EmbedderLoader::~EmbedderLoader() = default;

void EmbedderLoader::load() {
    if (_embedder || _thread) return;
    _failed = false;
    _thread = std::make_unique<EmbedderLoadThread>();
    connect(_thread.get(), &QThread::finished, this, &EmbedderLoader::on_load_ended);
    if (!_held) _thread->start();
}

void EmbedderLoader::hold() { _held = true; }

void EmbedderLoader::release() {
    if (!std::exchange(_held, false)) return;
    if (_thread && !_thread->isRunning() && !_thread->isFinished()) _thread->start();
}

EmbedderHandle EmbedderLoader::handle() const {
    if (_thread) return EmbedderHandle(_thread->outcome());
    return EmbedderHandle(_embedder);
}

void EmbedderLoader::when_loaded(QObject* context, std::function<void(std::shared_ptr<const Embedder>)> use) {
    if (!_thread) {
        use(_embedder);
        return;
    }
    // A load that another receiver of the same signal started again is waited for as well.
    connect(
        this, &EmbedderLoader::load_finished, context,
        [this, context, use = std::move(use)](bool) mutable { when_loaded(context, std::move(use)); },
        Qt::SingleShotConnection);
}

void EmbedderLoader::on_load_ended() {
    // The thread has ended (or is a moment from it, which its destructor waits for).
    const std::unique_ptr<EmbedderLoadThread> ended = std::move(_thread);
    _embedder = ended->outcome().get();
    _failed = !_embedder;
    _error = ended->failure();
    emit load_finished(_embedder != nullptr);
}

}  // namespace quillora
