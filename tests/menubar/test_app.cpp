#include "menubar/app.h"

#include "core/failure_hook.h"
#include "core/worker_thread.h"
#include "menubar/popover_window.h"
#include "menubar/status_bar_macos.h"
#include "services/database/brain_repository.h"
#include "services/database/document_chunk_repository.h"
#include "services/database/resource_repository.h"
#include "services/database/session_repository.h"
#include "services/embeddings/embedder.h"
#include "services/llm/service.h"
#include "services/secrets.h"
#include "services/sessions/audio_service.h"
#include "support/embedding_model.h"
#include "support/feed_inspection.h"
#include "support/keyring.h"
#include "support/responses_stream.h"
#include "support/screenshots.h"
#include "support/test_app.h"
#include "support/zip_builder.h"
#include "ui/widgets/brain_edit_view.h"
#include "ui/widgets/chat_feed.h"
#include "ui/widgets/feed_rows.h"
#include "ui/widgets/live_view.h"
#include "ui/widgets/onboarding/onboarding.h"
#include "ui/widgets/popover_content.h"
#include "ui/widgets/session_history_view.h"
#include "ui/widgets/settings_view.h"
#include "ui/widgets/template_wizard_view.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QStackedWidget>
#include <QTimer>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace quillora;
using platform::StatusEventType;
using testing::HttpTestServer;
using testing::ScriptedResponse;
using testing::TestApp;
namespace rs = quillora::testing::responses;

namespace {

const std::vector<std::string> HOTKEY_KEYS{"<cmd>", "<shift>", "l"};

std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The embedding-model archive as the maker publishes it, with the small test model.
std::string model_archive() {
    const fs::path models = testing::test_models_dir();
    return testing::make_zip({{"onnx/model_q4.onnx", read_file(models / testing::TWO_OUTPUT_MODEL)},
                              {"tokenizer.json", read_file(models / testing::TINY_TOKENIZER)}});
}

// The next model download waits, its request received, until the test
// releases the downloads server's stalls.
void hold_model_download() {
    ScriptedResponse held{.status = 200, .path = TestApp::MODEL_PATH};
    held.stall_head = true;
    TestApp::downloads().add(held.send(model_archive()));
}

fs::path model_dir(const fs::path& home) {
    return home / "Library" / "Application Support" / "Quillora" / "models" / Embedder::MODEL_FOLDER_NAME;
}

std::size_t requests_for(const char* path) {
    std::size_t count = 0;
    for (const auto& request : TestApp::downloads().requests()) count += request.target == path ? 1 : 0;
    return count;
}

// The live view, shown, and its pop-out button, found by its two tooltips.
QPushButton* pop_out_button(TestApp& app) {
    auto* live = app.content().findChild<LiveView*>();
    app.content().findChild<QStackedWidget*>()->setCurrentWidget(live);
    for (QPushButton* button : live->findChildren<QPushButton*>()) {
        if (button->toolTip() == "Back to menu bar" || button->toolTip() == "Open in window") return button;
    }
    return nullptr;
}

// Counts the failures that reach the crash hook while it lives.
struct FailureCounter {
    std::atomic<int> count = 0;
    FailureHandler previous;
    FailureCounter() : previous(set_failure_handler([this](std::exception_ptr) { ++count; })) {}
    ~FailureCounter() { set_failure_handler(previous); }
};

QImage icon_file(const char* name) {
    return QImage(QString::fromStdString((StatusBarController::default_icon_folder() / name).string()));
}

}  // namespace

class TestMenuBarApp : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { TestApp::downloads(); }

    // ---- start-up and the embedding model ----

    void with_the_model_present_it_is_loaded_and_nothing_is_downloaded() {
        const std::size_t before = requests_for(TestApp::MODEL_PATH);
        TestApp app({.before_start = [](const fs::path& home) { testing::install_embedding_model(model_dir(home)); }});
        QTRY_VERIFY_WITH_TIMEOUT(app->embedder != nullptr, 20000);
        QTest::qWait(200);
        QCOMPARE(requests_for(TestApp::MODEL_PATH), before);
        QVERIFY(!app.content().isVisible());
        QVERIFY(!app->popover().isVisible());
        QVERIFY(!app->detached_window().isVisible());
    }

    void without_the_model_one_download_runs_and_loads_it() {
        TestApp::downloads().add(ScriptedResponse{.status = 200, .path = TestApp::MODEL_PATH}.send(model_archive()));
        const std::size_t before = requests_for(TestApp::MODEL_PATH);
        FailureCounter failures;
        TestApp app;
        QVERIFY(!app->embedder);
        QTRY_VERIFY_WITH_TIMEOUT(app->embedder != nullptr, 20000);
        QCOMPARE(requests_for(TestApp::MODEL_PATH), before + 1);
        QVERIFY(fs::is_regular_file(model_dir(app.home().path()) / "onnx" / "model_q4.onnx"));
        QVERIFY(!fs::exists(model_dir(app.home().path()).parent_path() / "models.zip"));
        QCOMPARE(failures.count.load(), 0);
    }

    void a_damaged_model_counts_as_missing_and_is_downloaded_again() {
        TestApp::downloads().add(ScriptedResponse{.status = 200, .path = TestApp::MODEL_PATH}.send(model_archive()));
        const std::size_t before = requests_for(TestApp::MODEL_PATH);
        FailureCounter failures;
        TestApp app({.before_start = [](const fs::path& home) {
            fs::create_directories(model_dir(home) / "onnx");
            std::ofstream(model_dir(home) / "onnx" / "model_q4.onnx") << "half an archive";
        }});
        QVERIFY(!app->embedder);  // start-up went on
        QTRY_VERIFY_WITH_TIMEOUT(app->embedder != nullptr, 20000);
        QCOMPARE(requests_for(TestApp::MODEL_PATH), before + 1);
        QCOMPARE(failures.count.load(), 0);
    }

    void a_failed_download_leaves_the_model_missing_and_says_nothing() {
        TestApp::downloads().add(ScriptedResponse{.status = 404, .path = TestApp::MODEL_PATH});
        FailureCounter failures;
        TestApp app;
        QTRY_COMPARE_WITH_TIMEOUT(WorkerThread::running_workers(), 0, 20000);
        QCoreApplication::processEvents();
        QVERIFY(!app->embedder);
        QCOMPARE(failures.count.load(), 0);
        QVERIFY(!app->popover().isVisible());
        QVERIFY(!app->detached_window().isVisible());
    }

    // The readiness page calls it again after its own download: one download
    // runs at a time, and a loaded model stays.
    void asking_again_while_the_download_runs_starts_no_second_one() {
        const std::size_t before = requests_for(TestApp::MODEL_PATH);
        hold_model_download();
        TestApp app;
        QTRY_COMPARE_WITH_TIMEOUT(requests_for(TestApp::MODEL_PATH), before + 1, 10000);
        app->_init_embedder();
        app->_init_embedder();
        TestApp::downloads().release_stalls();
        QTRY_VERIFY_WITH_TIMEOUT(app->embedder != nullptr, 20000);
        QCOMPARE(requests_for(TestApp::MODEL_PATH), before + 1);
        const std::shared_ptr<const Embedder> loaded = app->embedder;
        app->_init_embedder();
        QCOMPARE(app->embedder, loaded);
    }

    void folders_left_pending_or_cut_short_by_the_last_run_are_indexed_at_start() {
        std::string interrupted_id;
        std::string pending_id;
        TestApp app({.before_start = [&](const fs::path& home) {
            testing::install_embedding_model(model_dir(home));
            database::Database db;
            db.initialize_schema();
            const Brain brain = database::BrainRepository(db).create(Brain{.name = "Wizard-made"});
            database::ResourceRepository resources(db);
            for (auto [status, id] :
                 {std::pair{IndexStatus::INDEXING, &interrupted_id}, std::pair{IndexStatus::PENDING, &pending_id}}) {
                const fs::path folder = home / ("folder-" + std::string(to_text(status)));
                fs::create_directories(folder);
                std::ofstream(folder / "notes.txt") << "Notes of the " << to_text(status) << " folder.";
                const Resource resource = resources.create(Resource{.resource_type = ResourceType::FOLDER,
                                                                    .name = "f",
                                                                    .path = folder.string(),
                                                                    .index_status = status});
                resources.link_to_brain(resource.id, brain.id);
                *id = resource.id;
            }
            // A chunk the cut-short run had stored.
            database::DocumentChunkRepository(db).create(DocumentChunk{.resource_id = interrupted_id,
                                                                       .filepath = "gone.txt",
                                                                       .text = "stale",
                                                                       .embedding = std::vector<float>(768, 0.5f)});
        }});
        database::ResourceRepository resources(*app->db);
        for (const std::string& id : {interrupted_id, pending_id}) {
            QTRY_COMPARE_WITH_TIMEOUT(resources.get(id)->index_status, IndexStatus::INDEXED, 20000);
            const auto chunks = database::DocumentChunkRepository(*app->db).get_by_resource(id);
            QCOMPARE(chunks.size(), std::size_t(1));
            QVERIFY(chunks[0].text != "stale");
        }
    }

    // The brain editor's folder waits for the download the controller started.
    void a_folder_that_finds_the_model_missing_shares_the_running_download() {
        const std::size_t before = requests_for(TestApp::MODEL_PATH);
        hold_model_download();
        TestApp app;
        const auto release = qScopeGuard([] { TestApp::downloads().release_stalls(); });
        QTRY_COMPARE_WITH_TIMEOUT(requests_for(TestApp::MODEL_PATH), before + 1, 10000);
        const Brain brain = app->brain_repo->create(Brain{.name = "Notes"});
        const fs::path folder = app.home().path() / "notes";
        fs::create_directories(folder);
        std::ofstream(folder / "a.txt") << "Alpha notes.";
        database::ResourceRepository resources(*app->db);
        const Resource resource =
            resources.create(Resource{.resource_type = ResourceType::FOLDER, .name = "notes", .path = folder.string()});
        resources.link_to_brain(resource.id, brain.id);
        auto* editor = app.content().findChild<BrainEditView*>();
        editor->load_brain(QString::fromStdString(brain.id));
        QTest::qWait(300);
        QCOMPARE(requests_for(TestApp::MODEL_PATH), before + 1);
        QCOMPARE(resources.get(resource.id)->index_status, IndexStatus::PENDING);
        TestApp::downloads().release_stalls();
        QTRY_COMPARE_WITH_TIMEOUT(resources.get(resource.id)->index_status, IndexStatus::INDEXED, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(app->embedder != nullptr, 20000);
        QCOMPARE(requests_for(TestApp::MODEL_PATH), before + 1);
    }

    // The window is built before the model is loaded. A question asked and a
    // folder indexed meanwhile wait for that one load: the question's status
    // line says it is preparing and nothing is sent until the model is
    // there; then the question searches with it and the folder is indexed
    // with it. The tokenizer definition is a FIFO that the test writes once,
    // so the load waits for the test, and a second load would wait for ever.
    void questions_and_index_runs_wait_for_the_one_model_load() {
        if (!testing::keyring_is_running()) QSKIP("needs the Secret Service of scripts/test");
        const testing::SavedApiKey saved;
        secrets().set(OPENAI_API_KEY, "sk-app-test");
        fs::path definition;
        std::string folder_id;
        TestApp app({.before_start = [&](const fs::path& home) {
            testing::install_embedding_model(model_dir(home), testing::TWO_OUTPUT_MODEL, false);
            definition = model_dir(home) / "tokenizer.json";
            ::mkfifo(definition.c_str(), 0600);
            database::Database db;
            db.initialize_schema();
            const Brain brain = database::BrainRepository(db).create(Brain{.name = "Plans"});
            const fs::path folder = home / "plans";
            fs::create_directories(folder);
            std::ofstream(folder / "plan.md") << "We ship in May.";
            database::ResourceRepository resources(db);
            const Resource resource = resources.create(
                Resource{.resource_type = ResourceType::FOLDER, .name = "plans", .path = folder.string()});
            resources.link_to_brain(resource.id, brain.id);
            folder_id = resource.id;
        }});
        bool fed = false;
        const auto feed = [&] {
            if (std::exchange(fed, true)) return;
            const std::string text = read_file(testing::test_models_dir() / testing::TINY_TOKENIZER);
            int fd = -1;
            // Opens once the load waits at the other end.
            if (!QTest::qWaitFor([&] { return (fd = ::open(definition.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }, 20000))
                return;
            ::fcntl(fd, F_SETFL, 0);
            for (std::size_t at = 0; at < text.size();) {
                const ssize_t put = ::write(fd, text.data() + at, text.size() - at);
                if (put <= 0) break;
                at += static_cast<std::size_t>(put);
            }
            ::close(fd);
        };
        const auto feed_at_the_end = qScopeGuard(feed);
        QVERIFY(!app->embedder);
        QVERIFY(app->embedder_loading());

        // The live page as the user sees it, in the panel's size.
        auto owned_view = std::make_unique<LiveView>(app.app());
        LiveView* live = owned_view.get();
        live->resize(480, 580);
        live->show();
        QVERIFY(QTest::qWaitForWindowExposed(live));
        app.model_server().add(rs::event_stream(rs::tool_round({{"call-1", "search_files", R"({"query": "ship"})"}})));
        app.model_server().add(rs::event_stream(rs::text_round({"In May."})));
        live->input()->setText("When do we ship?");
        QTest::keyClick(live->input(), Qt::Key_Return);
        const auto status_lines = [&] {
            QStringList lines;
            for (const StatusItem* status : live->chat_feed()->findChildren<StatusItem*>()) lines << status->text();
            return lines;
        };
        QCOMPARE(status_lines(), QStringList{"Preparing the embedding model..."});
        // Drawn once the feed has laid out the new question's rows.
        QTRY_VERIFY_WITH_TIMEOUT(testing::rows_in_view_right(*live->chat_feed()), 10000);
        // The status line set in the turn that added its question is shown.
        QVERIFY(live->chat_feed()->findChildren<StatusItem*>().front()->isVisible());
        testing::save_screenshot(*live, "question-while-the-model-loads");
        QVERIFY(app.model_server().requests().empty());
        database::ResourceRepository resources(*app->db);
        QCOMPARE(resources.get(folder_id)->index_status, IndexStatus::PENDING);

        feed();
        QTRY_VERIFY_WITH_TIMEOUT(app->embedder != nullptr, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(resources.get(folder_id)->index_status, IndexStatus::INDEXED, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(app.model_server().requests().size(), std::size_t(2), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(status_lines().isEmpty(), 20000);
        // The second round follows a search that embedded its query: without the model it would have failed the
        // question.
        const auto answer = [&] {
            return app->db->conn().run([](database::Operation& op) {
                const auto row =
                    op.execute("SELECT content FROM chat_feed_items WHERE item_type = 'answer'").fetch_one();
                return row ? (*row)[0].as_text() : std::string();
            });
        };
        QTRY_COMPARE_WITH_TIMEOUT(answer(), std::string("In May."), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(WorkerThread::running_workers(), 0, 20000);
        owned_view.reset();
    }

    // ---- the update check ----

    void an_offer_reaches_the_settings_page_once() {
        TestApp::downloads().add(ScriptedResponse{.status = 200, .path = TestApp::UPDATE_PATH}.send(
            "{\"version\": \"9.9\", \"url\": \"https://files.example/Q.dmg\", \"notes\": \"Faster\"}"));
        TestApp app;
        auto* settings = app.content().findChild<SettingsView*>();
        const auto offered = [&] {
            for (const QLabel* label : settings->findChildren<QLabel*>()) {
                if (label->text() == QStringLiteral("Update Available — v9.9") && label->isVisibleTo(settings))
                    return true;
            }
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(offered(), 10000);
    }

    void a_failed_update_check_changes_nothing_and_reports_nothing() {
        TestApp::downloads().add(ScriptedResponse{.status = 500, .path = TestApp::UPDATE_PATH});
        FailureCounter failures;
        TestApp app;
        QTRY_COMPARE_WITH_TIMEOUT(WorkerThread::running_workers(), 0, 20000);
        QCoreApplication::processEvents();
        QCOMPARE(failures.count.load(), 0);
        QVERIFY(!app->popover().isVisible());
    }

    // ---- where requests go ----

    void the_language_model_is_asked_at_the_controllers_endpoint() {
        TestApp app;
        QVERIFY(app->template_service && app->whisper_service);
        app.model_server().add(ScriptedResponse{.status = 500});
        QCOMPARE(app->llm_base_url(), app.model_server().url("/v1"));
        QCOMPARE(app->transcription_base_url(), app.model_server().url("/v1"));
        try {
            app->llm_service->complete({llm::Message{.role = "user", .content = "Hello"}});
        } catch (const std::exception&) {}
        QVERIFY(app.model_server().wait_for_requests(1));
        QCOMPARE(app.model_server().requests().front().target, std::string("/v1/responses"));
    }

    // ---- the status item, panel and window ----

    void clicks_on_the_status_item_open_and_close_the_panel() {
        TestApp app;
        auto& item = *app.status_items()->item();
        item.frame = QRectF(1000, 0, 25, 24);
        item.click(StatusEventType::LeftMouseUp);
        QVERIFY(app->popover().isVisible());
        QCOMPARE(app->popover().pos(), QPoint(772, 28));
        QVERIFY(app.content().isVisible());
        item.click(StatusEventType::LeftMouseUp);
        QVERIFY(!app->popover().isVisible());
    }

    void popping_out_moves_the_content_to_its_window_and_back() {
        TestApp app;
        auto& item = *app.status_items()->item();
        item.click(StatusEventType::LeftMouseUp);
        QVERIFY(app->popover().isVisible());
        auto* live = app.content().findChild<LiveView*>();
        emit live->pop_out_requested();
        QVERIFY(!app->popover().isVisible());
        QVERIFY(app->detached_window().isVisible());
        QVERIFY(app->is_detached());
        QCOMPARE(app.content().window(), &app->detached_window());

        item.click(StatusEventType::LeftMouseUp);  // raises the window, never the panel
        QVERIFY(!app->popover().isVisible());
        QVERIFY(app->detached_window().isVisible());

        emit live->pop_out_requested();
        QVERIFY(!app->detached_window().isVisible());
        QVERIFY(!app->popover().isVisible());
        QCOMPARE(app.content().window(), &app->popover());
        QVERIFY(!app->is_detached());
    }

    void closing_the_window_puts_the_content_back_into_the_hidden_panel() {
        TestApp app;
        emit app.content().findChild<LiveView*>()->pop_out_requested();
        QVERIFY(!app->detached_window().close());
        QVERIFY(!app->detached_window().isVisible());
        QCOMPARE(app.content().window(), &app->popover());
        QVERIFY(!app->popover().isVisible());
        app.status_items()->item()->click(StatusEventType::LeftMouseUp);
        QVERIFY(app->popover().isVisible());
    }

    void without_a_status_area_the_window_shows_at_start_and_closing_it_quits() {
        TestApp app({.tray_available = false});
        QVERIFY(app->detached_window().isVisible());
        QCOMPARE(app.content().window(), &app->detached_window());
        // There is no panel to go back to, so the button is not offered.
        QPushButton* pop_out = pop_out_button(app);
        QVERIFY(pop_out);
        QVERIFY(pop_out->parentWidget()->isVisible());
        QVERIFY(!pop_out->isVisible());
        emit app.content().findChild<LiveView*>()->pop_out_requested();
        QVERIFY(app->detached_window().isVisible());
        QTimer::singleShot(0, [&] { app->detached_window().close(); });
        QCOMPARE(QApplication::exec(), 0);
        QCOMPARE(app.hotkeys()->listeners_stopped, 1);
    }

    // A tray that comes after the start shows the program's item; once it is
    // used, the window offers the way back into the panel, and that works.
    void a_tray_that_comes_later_brings_the_pop_out_button_back() {
        TestApp app({.tray_available = false});
        QPushButton* pop_out = pop_out_button(app);
        QVERIFY(!pop_out->isVisible());
        app.status_items()->available = true;
        app.status_items()->item()->click(StatusEventType::LeftMouseUp);
        QVERIFY(app->detached_window().isVisible());
        QVERIFY(pop_out->isVisible());
        QCOMPARE(pop_out->toolTip(), QString("Back to menu bar"));
        QTest::mouseClick(pop_out, Qt::LeftButton);
        QVERIFY(!app->detached_window().isVisible());
        QCOMPARE(app.content().window(), &app->popover());
        QCOMPARE(pop_out->toolTip(), QString("Open in window"));
        app.status_items()->item()->click(StatusEventType::LeftMouseUp);
        QVERIFY(app->popover().isVisible());
        QVERIFY(pop_out->isVisible());
    }

    void quit_from_the_menu_stops_the_hot_key_and_ends_the_loop() {
        TestApp app;
        auto& item = *app.status_items()->item();
        QTimer::singleShot(0, [&] {
            item.click(StatusEventType::RightMouseUp);
            QVERIFY(item.choose("Quit Quillora"));
        });
        QCOMPARE(QApplication::exec(), 0);
        QCOMPARE(app.hotkeys()->listeners_stopped, 1);
        QVERIFY(!app.hotkeys()->type(HOTKEY_KEYS));
    }

    // ---- the hot key and the recording icon ----

    void the_hot_key_toggles_recording_on_the_main_thread_and_the_icon_blinks() {
        TestApp app;
        auto& item = *app.status_items()->item();
        const QImage normal = icon_file("icon.png");
        const QImage recording = icon_file("icon_recording.png");
        QCOMPARE(item.image->pixels, normal);

        QVERIFY(app.hotkeys()->type(HOTKEY_KEYS));
        QVERIFY(!app->audio_service->get_current_session());  // handed to the main thread, not run yet
        QTRY_VERIFY(app->audio_service->get_current_session() != nullptr);
        QVERIFY(app->audio_service->is_recording());
        QCOMPARE(item.image->pixels, recording);
        QTRY_VERIFY_WITH_TIMEOUT(item.image->pixels == normal, 2000);  // blinking
        QTRY_VERIFY_WITH_TIMEOUT(item.image->pixels == recording, 2000);

        const std::string session_id = app->audio_service->get_current_session()->id;
        QVERIFY(app.hotkeys()->type(HOTKEY_KEYS));
        QTRY_VERIFY(!app->audio_service->get_current_session());
        QCOMPARE(item.image->pixels, normal);
        const std::size_t shown = item.images_shown.size();
        QTest::qWait(1200);
        QCOMPARE(item.images_shown.size(), shown);  // the blinking stopped
        QVERIFY(database::SessionRepository(*app->db).get(session_id)->ended_at.has_value());
    }

    void two_quick_presses_start_and_then_stop() {
        TestApp app;
        QVERIFY(app.hotkeys()->type(HOTKEY_KEYS));
        QVERIFY(app.hotkeys()->type(HOTKEY_KEYS));
        const auto sessions = [&] { return database::SessionRepository(*app->db).get_recent(10); };
        QTRY_COMPARE(sessions().size(), std::size_t(1));
        QTRY_VERIFY(sessions().front().ended_at.has_value());
        QCOMPARE(sessions().front().name, std::string("Recording"));
        QVERIFY(!app->audio_service->get_current_session());
    }

    void the_icon_follows_recordings_started_and_stopped_on_the_page() {
        TestApp app;
        auto& item = *app.status_items()->item();
        LiveView* live = app.content().findChild<LiveView*>();
        live->record_button()->click();
        QVERIFY(app->audio_service->is_recording());
        QCOMPARE(item.image->pixels, icon_file("icon_recording.png"));
        // The hot key stops it and the icon goes back.
        QVERIFY(app.hotkeys()->type(HOTKEY_KEYS));
        QTRY_VERIFY(!app->audio_service->get_current_session());
        QCOMPARE(item.image->pixels, icon_file("icon.png"));
        // A recording started by the hot key and stopped on the page.
        QVERIFY(app.hotkeys()->type(HOTKEY_KEYS));
        QTRY_VERIFY(app->audio_service->is_recording());
        live->stop_button()->click();
        QVERIFY(!app->audio_service->get_current_session());
        QCOMPARE(item.image->pixels, icon_file("icon.png"));
    }

    // An audio thread that ended by itself leaves its session current: the
    // hot key then stops that session instead of starting another.
    void a_recording_whose_audio_thread_ended_is_stopped_by_the_hot_key() {
        TestApp app;
        auto& item = *app.status_items()->item();
        QVERIFY(app.hotkeys()->type(HOTKEY_KEYS));
        QTRY_VERIFY(app->audio_service->is_recording());
        const std::string session_id = app->audio_service->get_current_session()->id;
        QVERIFY(WorkerThread::stop_running_workers(std::chrono::seconds(10)));  // the audio thread ends
        QTRY_VERIFY(!app->audio_service->is_recording());
        QTRY_COMPARE(item.image->pixels, icon_file("icon.png"));
        QCOMPARE(app->audio_service->get_current_session()->id, session_id);

        QVERIFY(app.hotkeys()->type(HOTKEY_KEYS));
        QTRY_VERIFY(!app->audio_service->get_current_session());
        QVERIFY(database::SessionRepository(*app->db).get(session_id)->ended_at.has_value());
        QVERIFY(!app->audio_service->is_recording());
    }

    void quitting_while_recording_ends_the_session_first() {
        TestApp app;
        QVERIFY(app.hotkeys()->type(HOTKEY_KEYS));
        QTRY_VERIFY(app->audio_service->is_recording());
        const std::string session_id = app->audio_service->get_current_session()->id;
        QTimer::singleShot(0, [&] {
            app.status_items()->item()->click(StatusEventType::RightMouseUp);
            app.status_items()->item()->choose("Quit Quillora");
        });
        QCOMPARE(QApplication::exec(), 0);
        QVERIFY(!app->audio_service->get_current_session());
        const std::optional<Session> stored = database::SessionRepository(*app->db).get(session_id);
        QVERIFY(stored->ended_at.has_value());
        QVERIFY(!stored->is_live);
    }

    // ---- quitting with workers still running ----

    void quitting_asks_running_workers_to_stop_and_waits_only_briefly() {
        const std::size_t before = requests_for(TestApp::MODEL_PATH);
        hold_model_download();
        TestApp app;
        QTRY_COMPARE_WITH_TIMEOUT(requests_for(TestApp::MODEL_PATH), before + 1, 10000);
        QElapsedTimer clock;
        clock.start();
        QVERIFY(!app->end_workers());  // a download cannot be interrupted
        QVERIFY(clock.elapsed() < 2 * MenuBarApp::QUIT_WAIT.count());
        TestApp::downloads().release_stalls();
        QTRY_VERIFY_WITH_TIMEOUT(app->end_workers(), 20000);
    }
};

QTEST_MAIN(TestMenuBarApp)
#include "test_app.moc"
