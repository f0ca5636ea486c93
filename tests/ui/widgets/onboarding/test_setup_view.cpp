#include "ui/widgets/onboarding/setup_view.h"

#include "audio/transcription/vosk_transcriber.h"
#include "menubar/app.h"
#include "services/embeddings/embedder.h"
#include "services/secrets.h"
#include "services/updater.h"
#include "ui/icons.h"
#include "ui/styles/styles.h"
#include "ui/widgets/popover_content.h"

#include "support/embedding_model.h"
#include "support/keyring.h"
#include "support/panel_host.h"
#include "support/screenshots.h"
#include "support/scripted_dialogs.h"
#include "support/scripted_shell.h"
#include "support/test_app.h"
#include "support/test_files.h"
#include "support/zip_builder.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>
#include <QtTest>

#include <filesystem>
#include <memory>

namespace fs = std::filesystem;
using quillora::CheckRow;
using quillora::OPENAI_API_KEY;
using quillora::secrets;
using quillora::SetupView;
using quillora::platform::MicrophoneAuthorization;
using quillora::testing::PanelHost;
using quillora::testing::ScopedPermissions;
using quillora::testing::ScriptedResponse;
using quillora::testing::TestApp;
namespace styles = quillora::ui::styles;

namespace {

std::string models_folder() { return fs::path(quillora::Embedder::get_model_dir()).parent_path().string(); }

// Both models where the program looks for them.
void install_models() {
    quillora::testing::install_embedding_model(quillora::Embedder::get_model_dir());
    quillora::testing::write_file(fs::path(quillora::audio::_model_dir()) / "README", "speech model");
}

std::string embedding_archive() {
    const fs::path models = quillora::testing::test_models_dir();
    return quillora::testing::make_zip(
        {{"tokenizer.json", quillora::testing::read_file(models / quillora::testing::TINY_TOKENIZER)},
         {"onnx/model_q4.onnx", quillora::testing::read_file(models / quillora::testing::TWO_OUTPUT_MODEL)},
         {"padding.bin", quillora::testing::incompressible_bytes(200000)}});
}

std::string speech_archive() {
    return quillora::testing::make_zip(
        {{"vosk-model-small-en-us-0.15/README", "speech model"},
         {"vosk-model-small-en-us-0.15/am/final.mdl", quillora::testing::incompressible_bytes(100000)}});
}

// A response that sends the first part of `body`, waits for a release, then the rest.
ScriptedResponse held_back(const char* path, const std::string& body) {
    return ScriptedResponse{.status = 200, .path = path}
        .send(body.substr(0, body.size() / 3))
        .stall()
        .send(body.substr(body.size() / 3));
}

bool glyph_is(const CheckRow& row, const char* name, const QString& colour) {
    return row.icon()->pixmap().toImage() == quillora::ui::icons::pixmap(name, QColor(colour), 20).toImage();
}
bool passing(const CheckRow& row) { return glyph_is(row, "mdi.check-circle", styles::ACCENT); }
bool failing(const CheckRow& row) { return glyph_is(row, "mdi.circle-outline", styles::TEXT_DIM); }

// The controller's own download at start (nothing is served: it fails) has ended.
bool start_download_ended(TestApp& app) {
    return QTest::qWaitFor([&] { return !app->updater->models_download_running(models_folder()); }, 20000);
}

// The model archives asked for since the first `before` requests of the
// shared download server (the controller's update check asks there too).
std::vector<std::string> model_requests_since(std::size_t before) {
    std::vector<std::string> targets;
    const auto requests = TestApp::downloads().requests();
    for (std::size_t i = before; i < requests.size(); ++i) {
        if (requests[i].target == TestApp::MODEL_PATH || requests[i].target == TestApp::VOSK_PATH) {
            targets.push_back(requests[i].target);
        }
    }
    return targets;
}

// A readiness page of its own on the test's controller, shown in the panel.
struct ShownSetup {
    SetupView* page;
    PanelHost host;
    QSignalSpy complete;

    ShownSetup(TestApp& app, bool is_linux)
        : page(new SetupView(app.app(), is_linux)), host(page), complete(page, &SetupView::setup_complete) {}
};

}  // namespace

class TestSetupView : public QObject {
    Q_OBJECT

    quillora::testing::SavedApiKey saved;  // the run's own key comes back afterwards

    void set_key(const std::optional<std::string>& key) {
        if (key)
            secrets().set(OPENAI_API_KEY, *key);
        else if (secrets().get(OPENAI_API_KEY))
            secrets().remove(OPENAI_API_KEY);
    }

private slots:
    void linux_places_only_the_model_and_key_rows() {
        if (!quillora::testing::keyring_is_running()) QSKIP("needs the Secret Service of scripts/test");
        set_key(std::nullopt);
        TestApp app;
        QVERIFY(start_download_ended(app));
        ShownSetup shown(app, true);
        QVERIFY(shown.host.show_and_wait());
        shown.page->run_checks();
        QVERIFY(!shown.page->mic_row()->isVisible());
        QVERIFY(!shown.page->screen_row()->isVisible());
        QVERIFY(shown.page->model_row()->isVisible());
        QVERIFY(shown.page->key_row()->isVisible());
        QCOMPARE(shown.page->model_row()->label()->text(), QString("AI model"));
        QCOMPARE(shown.page->key_row()->label()->text(), QString("OpenAI API key"));
        QCOMPARE(shown.page->model_row()->action_button()->text(), QString("Download"));
        QCOMPARE(shown.page->key_row()->action_button()->text(), QString("Enter Key"));
        QVERIFY(shown.page->model_row()->action_button()->isVisible());
        QVERIFY(failing(*shown.page->model_row()) && failing(*shown.page->key_row()));
        QCOMPARE(shown.page->key_row()->input()->placeholderText(), QString("sk-..."));
        QVERIFY(shown.page->status_label()->text().isEmpty());
        QVERIFY(!shown.page->key_problem_label()->isVisible());
        quillora::testing::save_screenshot(shown.host, "first-pass");

        QTest::mouseClick(shown.page->key_row()->action_button(), Qt::LeftButton);
        QVERIFY(shown.page->key_row()->input()->isVisible());
        quillora::testing::save_screenshot(shown.host, "key-input");
    }

    void macos_places_all_four_rows_in_order() {
        ScopedPermissions permissions;
        TestApp app;
        ShownSetup shown(app, false);
        QVERIFY(shown.host.show_and_wait());
        const std::vector<CheckRow*> rows{shown.page->mic_row(), shown.page->screen_row(), shown.page->model_row(),
                                          shown.page->key_row()};
        for (std::size_t i = 1; i < rows.size(); ++i) QVERIFY(rows[i - 1]->y() < rows[i]->y());
        QCOMPARE(shown.page->mic_row()->label()->text(), QString("Microphone access"));
        QCOMPARE(shown.page->screen_row()->label()->text(), QString("Screen recording"));
        // Before any pass every row offers its action.
        for (CheckRow* row : rows) QVERIFY(row->action_button()->isVisible());
        QCOMPARE(shown.page->mic_row()->action_button()->text(), QString("Grant Access"));
        QCOMPARE(shown.page->screen_row()->action_button()->text(), QString("Grant Access"));
    }

    void every_shown_row_passing_gives_all_set_and_one_completion_after_800_ms_data() {
        QTest::addColumn<bool>("is_linux");
        QTest::newRow("linux rows") << true;
        QTest::newRow("macos rows") << false;
    }
    void every_shown_row_passing_gives_all_set_and_one_completion_after_800_ms() {
        if (!quillora::testing::keyring_is_running()) QSKIP("needs the Secret Service of scripts/test");
        QFETCH(bool, is_linux);
        set_key("sk-stored");
        ScopedPermissions permissions;
        permissions->status = MicrophoneAuthorization::Authorized;
        TestApp app(TestApp::Options{.before_start = [](const fs::path&) { install_models(); }});
        ShownSetup shown(app, is_linux);
        QVERIFY(shown.host.show_and_wait());
        QElapsedTimer since_pass;
        since_pass.start();
        shown.page->run_checks();
        if (!is_linux) {
            // The pass waits for the screen answer, which comes from another thread.
            QVERIFY(shown.page->status_label()->text().isEmpty());
            QVERIFY(permissions->answer_content(std::nullopt));
        }
        QTRY_COMPARE(shown.page->status_label()->text(), QString("All set!"));
        QVERIFY(shown.complete.wait(5000));
        QVERIFY2(since_pass.elapsed() >= SetupView::COMPLETE_DELAY_MS,
                 qPrintable(QString::number(since_pass.elapsed())));
        QTest::qWait(1200);
        QCOMPARE(shown.complete.count(), 1);
        for (CheckRow* row : {shown.page->model_row(), shown.page->key_row()}) {
            QVERIFY(passing(*row));
            QVERIFY(!row->action_button()->isVisible());
        }
        if (!is_linux) QVERIFY(passing(*shown.page->screen_row()) && passing(*shown.page->mic_row()));
        if (is_linux) quillora::testing::save_screenshot(shown.host, "all-set");
    }

    void a_failing_shown_row_holds_the_page_data() {
        QTest::addColumn<bool>("is_linux");
        QTest::addColumn<QString>("missing");
        QTest::addColumn<bool>("held");
        QTest::newRow("linux, no key") << true << "key" << true;
        QTest::newRow("linux, no embedding model") << true << "embedding" << true;
        QTest::newRow("linux, no speech model") << true << "speech" << true;
        QTest::newRow("linux, permissions refused: not shown, not held") << true << "permissions" << false;
        QTest::newRow("macos, no key") << false << "key" << true;
        QTest::newRow("macos, no embedding model") << false << "embedding" << true;
        QTest::newRow("macos, permissions refused") << false << "permissions" << true;
    }
    void a_failing_shown_row_holds_the_page() {
        if (!quillora::testing::keyring_is_running()) QSKIP("needs the Secret Service of scripts/test");
        QFETCH(bool, is_linux);
        QFETCH(QString, missing);
        QFETCH(bool, held);
        set_key(missing == "key" ? std::nullopt : std::optional<std::string>("sk-stored"));
        ScopedPermissions permissions;
        permissions->status =
            missing == "permissions" ? MicrophoneAuthorization::Denied : MicrophoneAuthorization::Authorized;
        TestApp app(TestApp::Options{.before_start = [&](const fs::path&) {
            install_models();
            if (missing == "embedding") fs::remove_all(quillora::Embedder::get_model_dir());
            if (missing == "speech") fs::remove_all(quillora::audio::_model_dir());
        }});
        QVERIFY(start_download_ended(app));
        ShownSetup shown(app, is_linux);
        shown.page->run_checks();
        if (!is_linux)
            QVERIFY(permissions->answer_content(missing == "permissions" ? std::optional<std::string>("declined")
                                                                         : std::nullopt));
        QTest::qWait(SetupView::COMPLETE_DELAY_MS + 600);
        QCOMPARE(shown.complete.count(), held ? 0 : 1);
        QCOMPARE(shown.page->status_label()->text(), held ? QString() : QString("All set!"));
        if (missing == "key")
            QVERIFY(failing(*shown.page->key_row()) && shown.page->key_row()->action_button()->isVisibleTo(shown.page));
        if (missing == "embedding") QVERIFY(failing(*shown.page->model_row()));
        if (missing == "permissions" && !is_linux) {
            QVERIFY(failing(*shown.page->mic_row()) && failing(*shown.page->screen_row()));
            QVERIFY(shown.page->screen_row()->action_button()->isVisibleTo(shown.page));
        }
    }

    void the_screen_answer_completes_the_pass_on_the_gui_thread() {
        ScopedPermissions permissions;
        permissions->status = MicrophoneAuthorization::Authorized;
        TestApp app;
        ShownSetup shown(app, false);
        QThread* completed_on = nullptr;
        connect(
            shown.page, &SetupView::_screen_result, shown.page, [&] { completed_on = QThread::currentThread(); },
            Qt::DirectConnection);
        shown.page->run_checks();
        // run_checks has returned without the answer.
        QVERIFY(failing(*shown.page->screen_row()));
        QVERIFY(permissions->answer_content(std::nullopt));
        QTRY_VERIFY(completed_on != nullptr);
        QCOMPARE(completed_on, QCoreApplication::instance()->thread());
        QTRY_VERIFY(passing(*shown.page->screen_row()));
    }

    void a_granted_permission_runs_a_new_pass() {
        ScopedPermissions permissions;
        permissions->status = MicrophoneAuthorization::Denied;
        TestApp app;
        ShownSetup shown(app, false);
        shown.page->run_checks();
        QVERIFY(permissions->answer_content(std::nullopt));
        QTRY_VERIFY(failing(*shown.page->mic_row()));
        QTest::mouseClick(shown.page->mic_row()->action_button(), Qt::LeftButton);
        permissions->status = MicrophoneAuthorization::Authorized;
        QVERIFY(permissions->answer_microphone(true));
        // The answer's pass asks the screen again; its answer completes it.
        QTRY_VERIFY(passing(*shown.page->mic_row()));
        QTRY_COMPARE(permissions->outstanding(), std::size_t(1));
        QVERIFY(permissions->answer_content(std::nullopt));
    }

    void a_key_saved_while_an_answer_is_outstanding_completes_with_the_newest_results() {
        if (!quillora::testing::keyring_is_running()) QSKIP("needs the Secret Service of scripts/test");
        set_key(std::nullopt);
        ScopedPermissions permissions;
        permissions->status = MicrophoneAuthorization::Authorized;
        TestApp app(TestApp::Options{.before_start = [](const fs::path&) { install_models(); }});
        ShownSetup shown(app, false);
        QVERIFY(shown.host.show_and_wait());
        shown.page->run_checks();  // answer 1 outstanding, without a key
        QTest::mouseClick(shown.page->key_row()->action_button(), Qt::LeftButton);
        shown.page->key_row()->input()->setText("  sk-typed-now  ");
        QTest::mouseClick(shown.page->key_row()->save_button(), Qt::LeftButton);  // answer 2 outstanding, with it
        QTRY_VERIFY(passing(*shown.page->key_row()));
        QCOMPARE(secrets().get(OPENAI_API_KEY), std::optional<std::string>("sk-typed-now"));
        QVERIFY(!shown.page->key_row()->input()->isVisible());
        // The earlier pass's answer completes against the newest results.
        QVERIFY(permissions->answer_content(std::nullopt));
        QTRY_COMPARE(shown.page->status_label()->text(), QString("All set!"));
        QVERIFY(permissions->answer_content(std::nullopt));
        QVERIFY(shown.complete.wait(5000));
        QTest::qWait(1200);
        QCOMPARE(shown.complete.count(), 1);
    }

    void a_newer_failing_pass_cancels_the_pending_completion() {
        if (!quillora::testing::keyring_is_running()) QSKIP("needs the Secret Service of scripts/test");
        set_key("sk-stored");
        TestApp app(TestApp::Options{.before_start = [](const fs::path&) { install_models(); }});
        ShownSetup shown(app, true);
        shown.page->run_checks();
        QCOMPARE(shown.page->status_label()->text(), QString("All set!"));
        set_key(std::nullopt);
        shown.page->run_checks();
        QVERIFY(shown.page->status_label()->text().isEmpty());
        QTest::qWait(SetupView::COMPLETE_DELAY_MS + 600);
        QCOMPARE(shown.complete.count(), 0);
    }

    // The row fails, and "Enter Key" is offered again beside the open field,
    // the whole row within the panel.
    void a_blank_key_is_stored_empty_and_the_row_keeps_failing() {
        if (!quillora::testing::keyring_is_running()) QSKIP("needs the Secret Service of scripts/test");
        set_key(std::nullopt);
        TestApp app(TestApp::Options{.before_start = [](const fs::path&) { install_models(); }});
        ShownSetup shown(app, true);
        QVERIFY(shown.host.show_and_wait());
        shown.page->run_checks();
        CheckRow& row = *shown.page->key_row();
        QTest::mouseClick(row.action_button(), Qt::LeftButton);
        QVERIFY(!row.action_button()->isVisible());
        row.input()->setText("   ");
        QTest::keyClick(row.input(), Qt::Key_Return);
        QTRY_VERIFY(row.action_button()->isVisible());
        QCOMPARE(secrets().get(OPENAI_API_KEY), std::optional<std::string>(""));
        QVERIFY(failing(row));
        QVERIFY(row.input()->isVisible());
        QCOMPARE(row.input()->text(), QString("   "));
        QCOMPARE(row.action_button()->text(), QString("Enter Key"));
        QCOMPARE(shown.host.width(), PanelHost::PANEL_SIZE.width());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        // Every part of the row is shown whole inside the panel, none over
        // another: "Enter Key" beside the label, the field and "Save" under them.
        const QWidget* parts[] = {row.label(), row.action_button(), row.input(), row.save_button()};
        std::vector<QRect> placed;
        for (const QWidget* part : parts) {
            QVERIFY(part->width() >= part->minimumSizeHint().width());
            const QRect on_host(part->mapTo(&shown.host, QPoint(0, 0)), part->size());
            QVERIFY(QRect(QPoint(0, 0), shown.host.size()).contains(on_host));
            for (const QRect& other : placed) QVERIFY(!other.intersects(on_host));
            placed.push_back(on_host);
        }
        QVERIFY(placed[0].center().y() == placed[1].center().y());
        QVERIFY(placed[2].top() > placed[1].bottom());
        quillora::testing::save_screenshot(shown.host, "blank-key");
        // "Enter Key" opens the field again for another try.
        QTest::mouseClick(row.action_button(), Qt::LeftButton);
        QVERIFY(!row.action_button()->isVisible());
        QVERIFY(row.input()->isVisible());
    }

    // ---- the AI-model row's downloads, served on 127.0.0.1 ----

    void download_fetches_both_models_in_turn_and_loads_the_embedding_model() {
        if (!quillora::testing::keyring_is_running()) QSKIP("needs the Secret Service of scripts/test");
        set_key("sk-stored");
        TestApp app;
        QVERIFY(start_download_ended(app));
        QVERIFY(!app->embedder);
        ShownSetup shown(app, true);
        QVERIFY(shown.host.show_and_wait());
        shown.page->run_checks();
        QVERIFY(failing(*shown.page->model_row()));
        auto& server = TestApp::downloads();
        server.add(held_back(TestApp::MODEL_PATH, embedding_archive()));
        server.add(held_back(TestApp::VOSK_PATH, speech_archive()));

        QTest::mouseClick(shown.page->model_row()->action_button(), Qt::LeftButton);
        QVERIFY(!shown.page->model_row()->action_button()->isVisible());
        // A third of the archive arrives before the server holds back the rest.
        const QLabel* label = shown.page->model_row()->label();
        QTRY_VERIFY_WITH_TIMEOUT(
            label->text().startsWith("AI model — downloading ") && label->text() != "AI model — downloading 0%", 20000);
        QVERIFY(label->text().endsWith("%"));
        quillora::testing::save_screenshot(shown.host, "downloading");
        // A pass meanwhile shows the row failing without offering a second download.
        shown.page->run_checks();
        QVERIFY(failing(*shown.page->model_row()));
        QVERIFY(!shown.page->model_row()->action_button()->isVisible());
        server.release_stalls();

        QTRY_VERIFY_WITH_TIMEOUT(shown.page->model_row()->label()->text().startsWith("Speech model — downloading "),
                                 20000);
        // Loaded off the main thread while the speech model comes.
        QTRY_VERIFY_WITH_TIMEOUT(app->embedder != nullptr, 20000);
        server.release_stalls();
        QTRY_VERIFY_WITH_TIMEOUT(passing(*shown.page->model_row()), 20000);
        QCOMPARE(shown.page->model_row()->label()->text(), QString("AI model"));
        QVERIFY(fs::is_regular_file(fs::path(quillora::Embedder::get_model_dir()) / "onnx/model_q4.onnx"));
        QVERIFY(fs::is_directory(quillora::audio::_model_dir()));
        QTRY_COMPARE(shown.page->status_label()->text(), QString("All set!"));
    }

    void with_the_embedding_model_present_only_the_speech_model_is_fetched() {
        TestApp app(TestApp::Options{.before_start = [](const fs::path&) {
            quillora::testing::install_embedding_model(quillora::Embedder::get_model_dir());
        }});
        ShownSetup shown(app, true);
        shown.page->run_checks();
        QVERIFY(failing(*shown.page->model_row()));
        auto& server = TestApp::downloads();
        const std::size_t before = server.requests().size();
        server.add(ScriptedResponse{.status = 200, .path = TestApp::VOSK_PATH}.send(speech_archive()));
        QTest::mouseClick(shown.page->model_row()->action_button(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(passing(*shown.page->model_row()), 20000);
        QCOMPARE(model_requests_since(before), (std::vector<std::string>{TestApp::VOSK_PATH}));
    }

    void a_failed_download_brings_download_back_without_a_message() {
        quillora::testing::ScopedDialogs dialogs;
        TestApp app;
        QVERIFY(start_download_ended(app));
        ShownSetup shown(app, true);
        shown.page->run_checks();
        auto& server = TestApp::downloads();
        server.add(ScriptedResponse{.status = 404, .path = TestApp::MODEL_PATH}.send("gone"));
        QTest::mouseClick(shown.page->model_row()->action_button(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(shown.page->model_row()->action_button()->isVisibleTo(shown.page), 20000);
        QCOMPARE(shown.page->model_row()->label()->text(), QString("AI model"));
        QVERIFY(failing(*shown.page->model_row()));
        QVERIFY(dialogs->calls.empty());
        QVERIFY(!app->embedder);
    }

    // What arrived is no model the runtime can load: it counts as missing,
    // its folder is gone, and the row offers "Download" again; nothing is
    // fetched again by itself.
    void a_downloaded_model_that_cannot_be_loaded_counts_as_missing() {
        TestApp app;
        QVERIFY(start_download_ended(app));
        ShownSetup shown(app, true);
        shown.page->run_checks();
        auto& server = TestApp::downloads();
        const std::size_t before = server.requests().size();
        server.add(ScriptedResponse{.status = 200, .path = TestApp::MODEL_PATH}.send(
            quillora::testing::make_zip({{"tokenizer.json", "{}"}, {"onnx/model_q4.onnx", "not a model"}})));
        QTest::mouseClick(shown.page->model_row()->action_button(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(shown.page->model_row()->action_button()->isVisibleTo(shown.page), 20000);
        QCOMPARE(shown.page->model_row()->action_button()->text(), QString("Download"));
        QCOMPARE(shown.page->model_row()->label()->text(), QString("AI model"));
        QVERIFY(failing(*shown.page->model_row()));
        QVERIFY(!app->embedder);
        QVERIFY(!fs::exists(quillora::Embedder::get_model_dir()));
        QVERIFY(!app->updater->models_download_running(models_folder()));
        QCOMPARE(model_requests_since(before), (std::vector<std::string>{TestApp::MODEL_PATH}));
    }

    void the_page_follows_the_controllers_download_and_starts_no_second_one() {
        if (!quillora::testing::keyring_is_running()) QSKIP("needs the Secret Service of scripts/test");
        set_key("sk-stored");
        auto& server = TestApp::downloads();
        const std::size_t before = server.requests().size();
        // The controller takes this one at start.
        server.add(held_back(TestApp::MODEL_PATH, embedding_archive()));
        TestApp app;
        QTRY_VERIFY_WITH_TIMEOUT(app->updater->models_download_running(models_folder()), 20000);
        ShownSetup shown(app, true);
        SetupView* page = shown.page;
        page->run_checks();
        QTRY_VERIFY_WITH_TIMEOUT(page->model_row()->label()->text().startsWith("AI model — downloading "), 20000);
        QVERIFY(!page->model_row()->action_button()->isVisibleTo(page));
        server.add(ScriptedResponse{.status = 200, .path = TestApp::VOSK_PATH}.send(speech_archive()));
        server.release_stalls();
        QTRY_VERIFY_WITH_TIMEOUT(passing(*page->model_row()), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(app->embedder != nullptr, 20000);
        QCOMPARE(model_requests_since(before), (std::vector<std::string>{TestApp::MODEL_PATH, TestApp::VOSK_PATH}));
    }

    // A model file that cannot be loaded counts as missing: the controller
    // downloads it again and the row, failing, shows that download's
    // progress, then passes once the new model is there.
    void a_model_that_cannot_be_loaded_counts_as_missing_and_its_download_is_shown() {
        if (!quillora::testing::keyring_is_running()) QSKIP("needs the Secret Service of scripts/test");
        set_key("sk-stored");
        auto& server = TestApp::downloads();
        const std::size_t before = server.requests().size();
        server.add(held_back(TestApp::MODEL_PATH, embedding_archive()));
        TestApp app(TestApp::Options{.before_start = [](const fs::path&) {
            quillora::testing::write_file(quillora::Embedder::model_path(), "half an archive");
            quillora::testing::write_file(fs::path(quillora::audio::_model_dir()) / "README", "speech model");
        }});
        ShownSetup shown(app, true);
        SetupView* page = shown.page;
        page->run_checks();
        QTRY_VERIFY_WITH_TIMEOUT(page->model_row()->label()->text().startsWith("AI model — downloading "), 20000);
        QVERIFY(failing(*page->model_row()));
        QVERIFY(!page->model_row()->action_button()->isVisibleTo(page));
        QVERIFY(page->status_label()->text().isEmpty());
        QVERIFY(shown.host.show_and_wait());
        quillora::testing::save_screenshot(shown.host, "unloadable-model-downloading");
        server.release_stalls();
        QTRY_VERIFY_WITH_TIMEOUT(passing(*page->model_row()), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(app->embedder != nullptr, 20000);
        QCOMPARE(page->model_row()->label()->text(), QString("AI model"));
        QCOMPARE(model_requests_since(before), (std::vector<std::string>{TestApp::MODEL_PATH}));
        QTRY_COMPARE(page->status_label()->text(), QString("All set!"));
    }

    // Run by its own CTest entry on a session bus without a Secret Service.
    void without_a_keyring_the_key_row_says_so_and_saving_fails_visibly() {
        if (quillora::testing::keyring_is_running()) QSKIP("runs as test_setup_view_without_keyring");
        TestApp app(TestApp::Options{.before_start = [](const fs::path&) { install_models(); }});
        ShownSetup shown(app, true);
        QVERIFY(shown.host.show_and_wait());
        shown.page->run_checks();
        QCOMPARE(shown.page->key_row()->label()->text(), QString("OpenAI API key"));
        QTRY_COMPARE(shown.page->key_problem_label()->text(), QString("No keyring available"));
        QVERIFY(shown.page->key_problem_label()->isVisible());
        QVERIFY(failing(*shown.page->key_row()));
        QTest::mouseClick(shown.page->key_row()->action_button(), Qt::LeftButton);
        shown.page->key_row()->input()->setText("sk-nowhere");
        QTest::mouseClick(shown.page->key_row()->save_button(), Qt::LeftButton);
        QTRY_COMPARE(shown.page->key_problem_label()->text(), QString("Not saved: no keyring available"));
        QCOMPARE(shown.host.width(), PanelHost::PANEL_SIZE.width());
        QCOMPARE(shown.page->key_row()->input()->text(), QString("sk-nowhere"));
        QVERIFY(shown.page->status_label()->text().isEmpty());
        quillora::testing::save_screenshot(shown.host, "no-keyring");
    }
};

QTEST_MAIN(TestSetupView)
#include "test_setup_view.moc"
