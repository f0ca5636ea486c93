#pragma once

#include "ui/widgets/onboarding/check_row.h"

#include <QString>
#include <QTimer>
#include <QWidget>

#include <memory>
#include <optional>

class QLabel;

namespace quillora {

class MenuBarApp;
class ModelDownloadThread;
class PermissionAnswers;
class SecretReading;
class SecretWrite;

// The page every start passes first. One pass of checks finds out whether
// the microphone and screen recording may be used, whether the embedding
// model (and on Linux the speech model) is on disk and whether an API key is
// stored; each failing row offers what fixes it. When every row shown
// passes, "All set!" appears and `setup_complete` follows 800 ms later.
//
// Linux has no capture permissions: its page shows only the model and key
// rows, and a row that is not shown never holds the page.
class SetupView : public QWidget {
    Q_OBJECT
public:
    static constexpr int COMPLETE_DELAY_MS = 800;

    explicit SetupView(MenuBarApp& app, QWidget* parent = nullptr);
    // `is_linux` chooses the rows: the model and key rows only, or all four.
    SetupView(MenuBarApp& app, bool is_linux, QWidget* parent = nullptr);
    ~SetupView() override;

    // Starts a pass and returns at once; it completes when the screen
    // recording (at once where that row is not shown) and the keychain have
    // answered. Until the keychain answers, the key row shows that it waits.
    void run_checks();

    CheckRow* mic_row() const { return _mic_row; }
    CheckRow* screen_row() const { return _screen_row; }
    CheckRow* model_row() const { return _model_row; }
    CheckRow* key_row() const { return _key_row; }
    QLabel* status_label() const { return _status_label; }
    // Under the key row: why no key can be read or stored, or that the
    // keychain has not answered yet; hidden otherwise.
    QLabel* key_problem_label() const { return _key_problem; }

signals:
    // Every row shown passed; 800 ms after "All set!", at most once per pass.
    void setup_complete();
    // From the permission answers, which arrive on framework threads.
    void _recheck();
    void _screen_result(bool ok);

private:
    // What the AI-model row's download does now.
    enum class Download { none, embedding, speech };
    // How a download thread of the row gets its model.
    enum class Job { download_embedding, follow_embedding, download_speech };

    struct PassResults {
        bool microphone = false;
        bool model = false;       // the embedding model and the speech model
        std::optional<bool> key;  // none until the keychain has answered
    };

    void _build_ui();
    void _on_screen_result(bool screen_ok);
    void _request_mic();
    void _request_screen();
    void _download_model();
    void _download_vosk();
    void _show_key_input();
    void _save_key(const QString& key);

    // Shows a pass's outcome once its screen answer and its key are known.
    void complete_pass(bool screen_ok);
    void on_key_read(int pass, const SecretReading& api_key);
    void on_key_saved(const SecretWrite& outcome);
    // The key check; a keychain that cannot be read reads as no key, and the
    // line under the row says why.
    bool check_key(const SecretReading& api_key);
    void show_key_problem(const QString& text);
    void show_key_waiting();
    // Follows a download of the embedding model that runs without the page
    // (the controller's, at start), so the row shows its progress.
    void follow_running_download();
    void start_download(Job job);
    void on_download_progress(int percent);
    void on_model_downloaded(bool success);
    void on_vosk_downloaded();
    void reset_model_label();

    MenuBarApp& _app;
    const bool _is_linux;
    // Hands the permission answers, which come on framework threads, to the
    // page; pending callbacks keep it alive, so none outlives what it calls.
    std::shared_ptr<PermissionAnswers> _answers;

    CheckRow* _mic_row = nullptr;
    CheckRow* _screen_row = nullptr;
    CheckRow* _model_row = nullptr;
    CheckRow* _key_row = nullptr;
    QLabel* _key_problem = nullptr;
    QLabel* _status_label = nullptr;

    std::optional<PassResults> _pending_checks;  // the latest pass, for the next screen answer
    int _passes = 0;                             // passes started, so a late key of an older one is dropped
    std::optional<bool> _screen_answer_waiting;  // a screen answer that came before the pass's key
    bool _saving_key = false;                    // a typed key is on its way to the keychain
    QTimer _complete_timer;                      // the 800 ms from "All set!" to setup_complete
    Download _downloading = Download::none;
    std::unique_ptr<ModelDownloadThread> _download_thread;  // the embedding-model download last followed
    std::unique_ptr<ModelDownloadThread> _vosk_thread;      // the speech-model download last started
};

// Carries a permission answer from a framework thread to the page.
class PermissionAnswers : public QObject {
    Q_OBJECT
signals:
    void recheck();
    void screen_result(bool ok);
};

}  // namespace quillora
