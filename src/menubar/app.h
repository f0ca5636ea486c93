#pragma once

#include "services/llm/openai_provider.h"
#include "ui/app_services.h"
#include "ui/threads/embedder_load_thread.h"

#include <QObject>
#include <QRectF>
#include <QTimer>
#include <QVariantMap>

#include <chrono>
#include <future>
#include <memory>
#include <string>

namespace quillora {

class DetachedWindow;
class GlobalHotkeyManager;
class ModelDownloadThread;
class PopoverContent;
class PopoverWindow;
class StatusBarController;
class UpdateCheckThread;

// Where the cloud re-transcription of past sessions sends its uploads.
inline constexpr const char* DEFAULT_TRANSCRIPTION_BASE_URL = llm::OPENAI_BASE_URL;

// Carries a hot-key press from the listener's thread to the main thread.
class RecordingSignals : public QObject {
    Q_OBJECT
signals:
    void toggle_requested();
};

// The one application controller. Builds every long-lived service once, in
// order, loads the embedding model or starts its download, builds the shell
// (status item, panel, detached window, page stack, hot key, blink timer)
// and starts the update check; it owns all of it for the life of the process.
// Pages see it as the services it provides.
class MenuBarApp : public AppServices {
public:
    // How long quitting waits for worker threads that are still running.
    static constexpr std::chrono::milliseconds QUIT_WAIT{2000};
    static constexpr int BLINK_INTERVAL_MS = 500;

    // The database being opened and migrated on another thread, handed over
    // by the program's start; an empty one has the controller open it itself.
    using DatabaseOpening = std::future<std::unique_ptr<database::Database>>;

    // `llm_base_url` and `transcription_base_url` are where every request to
    // the language model and to the cloud transcription goes (each service
    // and each question thread gets them from here); tests pass loopback ones.
    explicit MenuBarApp(std::string llm_base_url = llm::OPENAI_BASE_URL,
                        std::string transcription_base_url = DEFAULT_TRANSCRIPTION_BASE_URL,
                        DatabaseOpening database_opening = {});
    ~MenuBarApp() override;

    const std::string& llm_base_url() const override { return _llm_base_url; }
    const std::string& transcription_base_url() const { return _transcription_base_url; }

    void _init_embedder() override;
    EmbedderHandle current_embedder() const override;
    // Whether the model is still being loaded.
    bool embedder_loading() const { return _embedder_loader->is_loading(); }
    EmbedderLoader& embedder_loader() const override { return *_embedder_loader; }
    bool model_download_running() const override;

    // For after the event loop: asks every worker thread still running to
    // stop and waits up to QUIT_WAIT. True when none runs any more; otherwise
    // nothing may be destroyed and the process must end without cleaning up.
    bool end_workers();

    // The shell, for the tests and the start-up benchmark.
    PopoverContent& content() const { return *_content; }
    PopoverWindow& popover() const { return *_popover; }
    DetachedWindow& detached_window() const { return *_detached; }
    bool is_detached() const { return _is_detached; }

private:
    void _init_services(DatabaseOpening database_opening);
    void _init_ui();
    void _check_for_updates();
    void _download_models(const std::string& model_dir);
    void _on_models_downloaded(bool success, const QString& error);
    void _on_update_available(const QVariantMap& info);
    void _on_embedder_loaded(bool loaded);

    // Controller events.
    void _on_status_click();
    void _toggle_detached();
    void _detach_to_window();
    void _attach_to_popover();
    void _on_detached_closed();
    void _on_hotkey_toggle();
    void _toggle_recording();
    void _start_recording();
    void _stop_recording();
    void _on_recording_changed(bool recording);
    void _animate_icon();
    void _quit();

    const std::string _llm_base_url;
    const std::string _transcription_base_url;
    bool _starting = true;  // until the constructor has built everything
    // The context of the controller's own connections; they end with it.
    QObject _receiver;

    // Loads the model off the main thread; made before the services that use it.
    std::unique_ptr<EmbedderLoader> _embedder_loader;
    // The running load follows the controller's own download, so a model that
    // still cannot be loaded is not downloaded yet again.
    bool _load_follows_download = false;
    // The controller's download ended while a load ran: a load that fails is
    // made again, of the new files.
    bool _load_again = false;
    bool _load_at_start = false;                         // the load running was begun while the constructor ran
    std::unique_ptr<ModelDownloadThread> _model_thread;  // the controller's model download, kept after it ends
    std::unique_ptr<RecordingSignals> _signals;
    PopoverContent* _content = nullptr;  // owned by whichever window holds it
    std::unique_ptr<PopoverWindow> _popover;
    std::unique_ptr<DetachedWindow> _detached;
    bool _is_detached = false;
    std::unique_ptr<StatusBarController> _status_bar;
    std::unique_ptr<GlobalHotkeyManager> _hotkeys;
    QTimer _animation_timer;
    bool _animation_state = false;
    std::unique_ptr<UpdateCheckThread> _update_thread;  // the one update check, kept after it ends
};

}  // namespace quillora
