#include "ui/widgets/onboarding/setup_view.h"

#include "audio/transcription/vosk_transcriber.h"
#include "services/embeddings/embedder.h"
#include "services/llm/openai_provider.h"
#include "services/permissions.h"
#include "services/secrets.h"
#include "services/updater.h"
#include "ui/app_services.h"
#include "ui/keyring_texts.h"
#include "ui/styles/sheet.h"
#include "ui/styles/styles.h"
#include "ui/threads/model_download_thread.h"
#include "ui/threads/thread_release.h"
#include "ui/widgets/onboarding/page_parts.h"
#include "ui/widgets/plain_text_box.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <filesystem>
#include <utility>

namespace quillora {

namespace fs = std::filesystem;
namespace styles = ui::styles;

namespace {

const QString MODEL_LABEL = QStringLiteral("AI model");
const QString ALL_SET = QStringLiteral("All set!");

bool running_on_linux() {
#if defined(__linux__)
    return true;
#else
    return false;
#endif
}

// The folder both model archives are unpacked into.
std::string models_folder() { return fs::path(Embedder::get_model_dir()).parent_path().string(); }

// The embedding model's check: its file is there, and no load of it failed.
bool embedding_model_present(const AppServices& app) {
    return permissions::check_model_downloaded() && !app.embedder_loader().load_failed();
}

// The key row's glyph and spacing: the line under the row starts where its label does.
constexpr int KEY_PROBLEM_INDENT = 30;

}  // namespace

SetupView::SetupView(AppServices& app, QWidget* parent) : SetupView(app, running_on_linux(), parent) {}

SetupView::SetupView(AppServices& app, bool is_linux, QWidget* parent)
    : QWidget(parent), _app(app), _is_linux(is_linux), _answers(new PermissionAnswers, [](PermissionAnswers* answers) {
          // The last holder may be a framework thread: the object goes on its own thread.
          answers->deleteLater();
      }) {
    _build_ui();
    _complete_timer.setSingleShot(true);
    _complete_timer.setInterval(COMPLETE_DELAY_MS);
    // A coarse timer may fire up to 5% early; the page promises the full 800 ms.
    _complete_timer.setTimerType(Qt::PreciseTimer);

    connect(&_complete_timer, &QTimer::timeout, this, &SetupView::setup_complete);
    connect(_answers.get(), &PermissionAnswers::recheck, this, &SetupView::_recheck, Qt::QueuedConnection);
    connect(_answers.get(), &PermissionAnswers::screen_result, this, &SetupView::_screen_result, Qt::QueuedConnection);
    connect(this, &SetupView::_recheck, this, qOverload<>(&SetupView::run_checks));
    connect(this, &SetupView::_screen_result, this, &SetupView::_on_screen_result);
    // The model is loaded after the page's first pass: a pass follows when
    // the outcome changes what the model row shows.
    connect(&_app.embedder_loader(), &EmbedderLoader::load_finished, this, [this](bool loaded) {
        if (!_pending_checks || _pending_checks->model != loaded) run_checks();
    });
}

SetupView::~SetupView() {
    release_when_finished(std::move(_download_thread));
    release_when_finished(std::move(_vosk_thread));
}

void SetupView::_build_ui() {
    setStyleSheet(styles::BASE_STYLE + styles::INPUT_STYLE);
    QVBoxLayout* layout = onboarding::centred_column(this, 16);
    onboarding::add_brand(layout, 28, QStringLiteral("Let's get everything ready"), 14);
    layout->addSpacing(16);

    _mic_row = new CheckRow(QStringLiteral("Microphone access"), this);
    _screen_row = new CheckRow(QStringLiteral("Screen recording"), this);
    _model_row = new CheckRow(MODEL_LABEL, this);
    _key_row = new CheckRow(QStringLiteral("OpenAI API key"), this);
    _mic_row->set_action(QStringLiteral("Grant Access"), [this] { _request_mic(); });
    _screen_row->set_action(QStringLiteral("Grant Access"), [this] { _request_screen(); });
    _model_row->set_action(QStringLiteral("Download"), [this] { _download_model(); });
    _key_row->set_action(QStringLiteral("Enter Key"), [this] { _show_key_input(); });
    _key_row->add_input(QString::fromLatin1(llm::OPENAI_API_KEY_PREFIX) + QStringLiteral("..."),
                        [this](const QString& key) { _save_key(key); });
    // Linux asks no permission for capture: those two rows are made but not shown.
    if (!_is_linux) {
        layout->addWidget(_mic_row);
        layout->addWidget(_screen_row);
    } else {
        _mic_row->hide();
        _screen_row->hide();
    }
    layout->addWidget(_model_row);
    layout->addWidget(_key_row);
    _key_problem = make_plain_label(QString(), this);
    _key_problem->setWordWrap(true);
    _key_problem->setContentsMargins(KEY_PROBLEM_INDENT, 0, 0, 0);
    _key_problem->hide();
    layout->addWidget(_key_problem);
    layout->addSpacing(16);

    _status_label = onboarding::centred(
        make_plain_label(QString(), this),
        styles::text_style(styles::ACCENT, QStringLiteral("14px"), QStringLiteral(" font-weight: 600;")));
    layout->addWidget(_status_label);
}

void SetupView::run_checks() {
    PassResults results;
    results.microphone = _is_linux || permissions::check_microphone();
    results.model = embedding_model_present(_app) && permissions::check_vosk_model_downloaded();

    if (!_is_linux) _mic_row->set_status(results.microphone);
    _model_row->set_status(results.model);
    // "Download" is not offered again while a download runs.
    if (_downloading != Download::none)
        _model_row->action_button()->hide();
    else if (!results.model)
        follow_running_download();
    _pending_checks = results;
    _screen_answer_waiting.reset();

    // A key this process has read or stored already answers at once.
    const int pass = ++_passes;
    const QFuture<SecretReading> key = secrets().get_later(OPENAI_API_KEY);
    if (!key.isFinished()) {
        _key_row->set_pending();
        show_key_waiting();
    }
    when_ready(key, this, [this, pass](const SecretReading& api_key) { on_key_read(pass, api_key); });

    if (_is_linux) {
        // No screen row is shown, so none is waited for.
        _on_screen_result(true);
        return;
    }
    permissions::check_screen_recording([answers = _answers](bool ok) { emit answers->screen_result(ok); });
}

void SetupView::on_key_read(int pass, const SecretReading& api_key) {
    // A newer pass has asked again; its answer decides.
    if (pass != _passes || !_pending_checks) return;
    const bool stored = check_key(api_key);
    _pending_checks->key = stored;
    // A blank key saved leaves the field open: "Enter Key" shows beside it again.
    _key_row->set_status(stored);
    if (_screen_answer_waiting) complete_pass(*std::exchange(_screen_answer_waiting, std::nullopt));
}

void SetupView::_on_screen_result(bool screen_ok) {
    if (!_pending_checks) return;
    if (!_is_linux) _screen_row->set_status(screen_ok);
    if (!_pending_checks->key) {
        // Completed when the keychain answers.
        _screen_answer_waiting = screen_ok;
        _status_label->clear();
        _complete_timer.stop();
        return;
    }
    complete_pass(screen_ok);
}

void SetupView::complete_pass(bool screen_ok) {
    const PassResults latest = *_pending_checks;
    if (latest.microphone && screen_ok && latest.model && latest.key == true) {
        _status_label->setText(ALL_SET);
        // One emission for passes that pass while it is pending.
        if (!_complete_timer.isActive()) _complete_timer.start();
        return;
    }
    _status_label->clear();
    _complete_timer.stop();
}

void SetupView::_request_mic() {
    permissions::request_microphone([answers = _answers](bool) { emit answers->recheck(); });
}

void SetupView::_request_screen() {
    permissions::request_screen_recording([answers = _answers](bool) { emit answers->recheck(); });
}

bool SetupView::check_key(const SecretReading& api_key) {
    try {
        const bool stored = permissions::check_api_key(api_key);
        show_key_problem(QString());
        return stored;
    } catch (const SecretsError& error) {
        // Read as no key, and the page still opens.
        QString problem = ui::key_unreadable_text(error);
        problem[0] = problem[0].toUpper();
        show_key_problem(problem);
        return false;
    }
}

void SetupView::show_key_problem(const QString& text) {
    _key_problem->setStyleSheet(styles::text_style(styles::ERROR_COLOR, QStringLiteral("12px")));
    _key_problem->setText(text);
    _key_problem->setVisible(!text.isEmpty());
}

void SetupView::show_key_waiting() {
    _key_problem->setStyleSheet(styles::text_style(styles::TEXT_SECONDARY, QStringLiteral("12px")));
    _key_problem->setText(ui::keyring_waiting_text());
    _key_problem->show();
}

void SetupView::_show_key_input() { _key_row->show_input(); }

void SetupView::_save_key(const QString& key) {
    // One key at a time: the keychain may be asking the user about the last one.
    if (_saving_key) return;
    _saving_key = true;
    _key_row->save_button()->setEnabled(false);
    show_key_waiting();
    when_ready(secrets().set_later(OPENAI_API_KEY, key.toStdString()), this,
               [this](const SecretWrite& outcome) { on_key_saved(outcome); });
}

void SetupView::on_key_saved(const SecretWrite& outcome) {
    _saving_key = false;
    _key_row->save_button()->setEnabled(true);
    try {
        outcome.check();
    } catch (const SecretsError& error) {
        // The field keeps the key for another try.
        show_key_problem(ui::key_not_stored_text(error));
        return;
    }
    run_checks();
}

// ---- the AI-model row's downloads ----

void SetupView::_download_model() {
    if (_downloading != Download::none) return;
    _model_row->action_button()->hide();
    // On Linux the row also fails for the speech model alone.
    if (embedding_model_present(_app)) {
        _download_vosk();
        return;
    }
    start_download(Job::download_embedding);
}

void SetupView::follow_running_download() {
    if (!_app.model_download_running() && !_app.updater->models_download_running(models_folder())) return;
    _model_row->action_button()->hide();
    start_download(Job::follow_embedding);
}

void SetupView::_download_vosk() {
    std::error_code ignored;
    if (fs::is_directory(audio::_model_dir(), ignored)) {
        reset_model_label();
        run_checks();
        return;
    }
    start_download(Job::download_speech);
}

void SetupView::start_download(Job job) {
    const Updater updater = *_app.updater;
    ModelDownloadThread::DownloadFn download;
    if (job == Job::follow_embedding) {
        // The controller's download may not have announced itself yet: one
        // run of the same download waits for the other, so only one fetches.
        download = [updater](const std::string& dest, const ProgressCallback& report) {
            if (!updater.join_models_download(dest, report)) updater.download_models(dest, report);
        };
    } else if (job == Job::download_speech) {
        download = [updater](const std::string& dest, const ProgressCallback& report) {
            updater.download_vosk_model(dest, report);
        };
    }
    const bool speech = job == Job::download_speech;
    auto thread = std::make_unique<ModelDownloadThread>(updater, models_folder(), std::move(download));
    connect(thread.get(), &ModelDownloadThread::progress, this,
            [this](int percent, int, int) { on_download_progress(percent); });
    connect(thread.get(), &ModelDownloadThread::download_finished, this, [this, speech](bool success, const QString&) {
        // The worker's message is not shown: the row offers "Download" again.
        if (speech)
            on_vosk_downloaded();
        else
            on_model_downloaded(success);
    });
    _downloading = speech ? Download::speech : Download::embedding;
    std::unique_ptr<ModelDownloadThread>& slot = speech ? _vosk_thread : _download_thread;
    release_when_finished(std::move(slot));  // the earlier one has reported its end
    slot = std::move(thread);
    slot->start();
}

void SetupView::on_download_progress(int percent) {
    const QString model = _downloading == Download::speech ? QStringLiteral("Speech model") : MODEL_LABEL;
    _model_row->label()->setText(model + QStringLiteral(" — downloading ") + QString::number(percent) +
                                 QStringLiteral("%"));
}

void SetupView::on_model_downloaded(bool success) {
    _downloading = Download::none;
    if (success && permissions::check_model_downloaded()) {
        _app._init_embedder();
        // The speech model follows once the new model has loaded; one that
        // cannot be loaded counts as missing, and the row offers its download.
        _app.embedder_loader().when_loaded(this, [this](const std::shared_ptr<const Embedder>&) {
            if (_is_linux && embedding_model_present(_app)) {
                _download_vosk();
                return;
            }
            reset_model_label();
            run_checks();
        });
        return;
    }
    reset_model_label();
    run_checks();
}

void SetupView::on_vosk_downloaded() {
    _downloading = Download::none;
    reset_model_label();
    run_checks();
}

void SetupView::reset_model_label() { _model_row->label()->setText(MODEL_LABEL); }

}  // namespace quillora
