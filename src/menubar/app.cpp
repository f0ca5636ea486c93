#include "menubar/app.h"

#include "core/worker_thread.h"
#include "menubar/hotkeys.h"
#include "menubar/popover_window.h"
#include "menubar/status_bar_macos.h"
#include "platform/status_item.h"
#include "services/brains/template_service.h"
#include "services/database/brain_repository.h"
#include "services/database/database.h"
#include "services/database/question_repository.h"
#include "services/embeddings/embedder.h"
#include "services/llm/service.h"
#include "services/secrets.h"
#include "services/sessions/audio_service.h"
#include "services/sessions/whisper_service.h"
#include "services/updater.h"
#include "ui/folder_indexer.h"
#include "ui/threads/threads.h"
#include "ui/widgets/popover_content.h"

#include <QApplication>

#include <filesystem>
#include <utility>

namespace quillora {

MenuBarApp::MenuBarApp(std::string llm_base_url, std::string transcription_base_url, DatabaseOpening database_opening)
    : _llm_base_url(std::move(llm_base_url)), _transcription_base_url(std::move(transcription_base_url)) {
    _init_services(std::move(database_opening));
    _init_ui();
    _check_for_updates();
    _starting = false;
    if (_is_detached) {
        _detached->show();
        _detached->raise();
        _detached->activateWindow();
    }
    // The model loads once the event loop runs, so the window does not
    // share its first moments with it.
    QTimer::singleShot(0, &_receiver, [this] { _embedder_loader->release(); });
}

MenuBarApp::~MenuBarApp() = default;

void MenuBarApp::_init_services(DatabaseOpening database_opening) {
    // A failure to open or migrate it comes out of get() as it would here.
    if (database_opening.valid()) {
        db = database_opening.get();
    } else {
        db = std::make_unique<database::Database>();
        db->initialize_schema();
    }
    brain_repo = std::make_unique<database::BrainRepository>(*db);
    question_repo = std::make_unique<database::QuestionRepository>(*db);
    updater = std::make_unique<Updater>();
    audio_service = std::make_unique<AudioService>(*db);
    llm_service = std::make_unique<llm::LLMService>(db.get(), secrets(), _llm_base_url);
    template_service = std::make_unique<TemplateService>(*db, llm_service.get());
    whisper_service = std::make_unique<WhisperTranscriptionService>(secrets(), _transcription_base_url);
    _embedder_loader = std::make_unique<EmbedderLoader>();
    _embedder_loader->hold();
    QObject::connect(_embedder_loader.get(), &EmbedderLoader::load_finished, &_receiver,
                     [this](bool loaded) { _on_embedder_loaded(loaded); });
    folder_indexer = std::make_unique<FolderIndexer>(*db, _embedder_loader.get());
    embedder.reset();
    _init_embedder();
    // After the model check, so a download the controller starts is the one
    // the waiting folders share.
    folder_indexer->index_all_pending_folders();
}

void MenuBarApp::_init_embedder() {
    if (embedder) return;
    std::error_code ignored;
    if (std::filesystem::exists(Embedder::model_path(), ignored)) {
        // Off the main thread, so the window does not wait for the model.
        _load_at_start = _starting;
        _embedder_loader->load();
        return;
    }
    // A download already on its way loads the model when it succeeds.
    if (_model_thread && _model_thread->isRunning()) return;
    _download_models(Embedder::get_model_dir());
}

EmbedderHandle MenuBarApp::current_embedder() const {
    if (embedder || !_embedder_loader->is_loading()) return EmbedderHandle(embedder);
    return _embedder_loader->handle();
}

// A model file that is there but cannot be loaded (a half-unpacked or damaged
// archive) is no reason to stop: it counts as missing and its folder is
// removed, so the next download starts clean. Only the load begun at start
// is followed by a download of the controller's own; a model that a
// download of this run brought and that cannot be loaded is not fetched
// again by itself (the readiness page offers "Download").
void MenuBarApp::_on_embedder_loaded(bool loaded) {
    const bool after_download = std::exchange(_load_follows_download, false);
    const bool load_again = std::exchange(_load_again, false);
    const bool at_start = std::exchange(_load_at_start, false);
    if (loaded) {
        embedder = _embedder_loader->embedder();
        return;
    }
    if (load_again) {
        _load_follows_download = true;
        _embedder_loader->load();
        return;
    }
    discard_unloadable_model(Embedder::get_model_dir());
    if (after_download || !at_start || (_model_thread && _model_thread->isRunning())) return;
    _download_models(Embedder::get_model_dir());
}

bool MenuBarApp::model_download_running() const { return _model_thread && _model_thread->isRunning(); }

void MenuBarApp::_download_models(const std::string& model_dir) {
    const std::string models_folder = std::filesystem::path(model_dir).parent_path().string();
    _model_thread = std::make_unique<ModelDownloadThread>(*updater, models_folder);
    QObject::connect(
        _model_thread.get(), &ModelDownloadThread::download_finished, &_receiver,
        [this](bool success, const QString& error) { _on_models_downloaded(success, error); }, Qt::QueuedConnection);
    _model_thread->start();
}

void MenuBarApp::_on_models_downloaded(bool success, const QString&) {
    // A failure is dropped: the readiness page offers its own download.
    if (!success || embedder) return;
    // A load still running may be of the files the download replaced: the
    // new ones are loaded once it has ended, if it fails.
    if (_embedder_loader->is_loading()) {
        _load_again = true;
        return;
    }
    _load_follows_download = true;
    _embedder_loader->load();
}

void MenuBarApp::_init_ui() {
    _signals = std::make_unique<RecordingSignals>();
    QObject::connect(
        _signals.get(), &RecordingSignals::toggle_requested, &_receiver, [this] { _toggle_recording(); },
        Qt::QueuedConnection);

    // Without a status area nothing could ever open the panel: the content
    // starts in the detached window, shown, and closing that window quits.
    // The page stack is built inside the window that holds it first, because
    // moving a built stack into another window polishes every widget of its
    // nine pages once more.
    const bool has_status_area = platform::status_item_platform().is_available();
    _popover = std::make_unique<PopoverWindow>();
    _detached = std::make_unique<DetachedWindow>();
    QObject::connect(_detached.get(), &DetachedWindow::closed, &_receiver, [this] { _on_detached_closed(); });
    QWidget* host = has_status_area ? static_cast<QWidget*>(_popover.get()) : _detached.get();
    _content = new PopoverContent(*this, host);
    QObject::connect(_content, &PopoverContent::pop_out_requested, &_receiver, [this] { _toggle_detached(); });
    QObject::connect(_content, &PopoverContent::recording_changed, &_receiver,
                     [this](bool recording) { _on_recording_changed(recording); });
    if (has_status_area) {
        _popover->set_content(_content);
    } else {
        _detached->set_content(_content);
        _content->set_detached(true);
        // There is no tray to go back to; a click on a tray item that comes
        // later offers the way back again.
        _content->set_pop_out_available(false);
    }
    _is_detached = !has_status_area;

    _status_bar = std::make_unique<StatusBarController>([this] { _on_status_click(); }, [this] { _quit(); });
    _hotkeys = std::make_unique<GlobalHotkeyManager>([this] { _on_hotkey_toggle(); });
    _hotkeys->start();

    QObject::connect(&_animation_timer, &QTimer::timeout, &_receiver, [this] { _animate_icon(); });
    _animation_state = false;
}

void MenuBarApp::_check_for_updates() {
    _update_thread = std::make_unique<UpdateCheckThread>(*updater);
    QObject::connect(
        _update_thread.get(), &UpdateCheckThread::update_available, &_receiver,
        [this](const QVariantMap& info) { _on_update_available(info); }, Qt::QueuedConnection);
    _update_thread->start();
}

void MenuBarApp::_on_update_available(const QVariantMap& info) { _content->show_update(info); }

bool MenuBarApp::end_workers() { return WorkerThread::stop_running_workers(QUIT_WAIT); }

// ---- controller events ----

void MenuBarApp::_on_status_click() {
    if (_is_detached) {
        // The click came through a tray, which a start without one did not have.
        _content->set_pop_out_available(true);
        _detached->raise();
        _detached->activateWindow();
        return;
    }
    _popover->toggle(_status_bar->get_button_frame());
}

void MenuBarApp::_toggle_detached() {
    if (!_is_detached) {
        _detach_to_window();
        return;
    }
    // Without a status area the panel could not be opened again (the button
    // is hidden then; this holds for any other caller).
    if (platform::status_item_platform().is_available()) _attach_to_popover();
}

void MenuBarApp::_detach_to_window() {
    _popover->hide();
    QWidget* content = _popover->take_content();
    _detached->set_content(content);
    _content->set_detached(true);
    _is_detached = true;
    _detached->show();
    _detached->raise();
}

void MenuBarApp::_attach_to_popover() {
    _detached->hide();
    QWidget* content = _detached->take_content();
    _popover->set_content(content);
    _content->set_detached(false);
    _is_detached = false;
}

void MenuBarApp::_on_detached_closed() {
    if (platform::status_item_platform().is_available())
        _attach_to_popover();
    else
        _quit();
}

void MenuBarApp::_on_hotkey_toggle() { emit _signals->toggle_requested(); }

// Decided by whether a recorded session is current, not by whether its audio
// thread still runs: a recording whose thread ended by itself can still be
// stopped.
void MenuBarApp::_toggle_recording() {
    if (audio_service->get_current_session())
        _stop_recording();
    else
        _start_recording();
}

void MenuBarApp::_start_recording() { _content->start_recording(); }

void MenuBarApp::_stop_recording() { _content->stop_recording(); }

void MenuBarApp::_on_recording_changed(bool recording) {
    _status_bar->set_recording(recording);
    if (recording)
        _animation_timer.start(BLINK_INTERVAL_MS);
    else
        _animation_timer.stop();
}

void MenuBarApp::_animate_icon() {
    _animation_state = !_animation_state;
    _status_bar->set_recording(_animation_state);
}

void MenuBarApp::_quit() {
    _hotkeys->stop();
    if (audio_service->get_current_session()) audio_service->stop_session();
    QApplication::quit();
}

}  // namespace quillora
