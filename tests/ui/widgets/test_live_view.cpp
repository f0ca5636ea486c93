#include "ui/widgets/live_view.h"

#include "core/failure_hook.h"
#include "core/time.h"
#include "core/worker_thread.h"
#include "services/database/ai_response_repository.h"
#include "services/database/brain_repository.h"
#include "services/database/chat_feed_item_repository.h"
#include "services/database/interaction_repository.h"
#include "services/database/question_repository.h"
#include "services/database/rag_service.h"
#include "services/database/resource_repository.h"
#include "services/database/session_repository.h"
#include "services/database/transcript_entry_repository.h"
#include "services/database/user_settings_repository.h"
#include "services/embeddings/embedder.h"
#include "services/files/scanner.h"
#include "services/maker/feedback_service.h"
#include "services/secrets.h"
#include "services/sessions/audio_service.h"
#include "services/sessions/export_service.h"
#include "support/embedding_model.h"
#include "support/feed_inspection.h"
#include "support/http_test_server.h"
#include "support/responses_stream.h"
#include "support/scripted_dialogs.h"
#include "support/test_app.h"
#include "support/test_files.h"
#include "ui/styles/styles.h"
#include "ui/threads/index_threads.h"
#include "ui/widgets/audit_view.h"
#include "ui/widgets/chat_feed.h"

#include "event_loop_heartbeat.h"

#include <cerrno>
#include <cstring>

#include <QComboBox>
#include <QElapsedTimer>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLineEdit>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QVBoxLayout>
#include <QtTest>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

using namespace quillora;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace rs = quillora::testing::responses;
using testing::count_rows;
using testing::HttpTestServer;
using testing::ScriptedResponse;
using testing::settle;
using testing::TestApp;

namespace {

const QByteArray MAKER_KEY = "qk_live_view_0123456789abcdefghijklmnopqrst";
constexpr int ANSWER_WAIT_MS = 15000;

// A streamed answer that waits for `release_stalls` before its status line.
ScriptedResponse held_answer(const std::vector<std::string>& pieces) {
    ScriptedResponse response = rs::event_stream(rs::text_round(pieces));
    response.stall_head = true;
    return response;
}

// A tool-call card's summary: its first label that is not the bullet.
QString card_summary(const QWidget& card) {
    for (const QLabel* label : card.findChildren<QLabel*>()) {
        if (label->text() != QStringLiteral("•")) return label->text();
    }
    return {};
}

// An answer whose first piece streams at once and each further piece only
// after the next `release_stalls`.
ScriptedResponse answer_in_pieces(const std::vector<std::string>& pieces) {
    const std::vector<Json> events = rs::text_round(pieces);
    ScriptedResponse response = ScriptedResponse{.status = 200, .framing = ScriptedResponse::Framing::chunked}.header(
        "Content-Type", "text/event-stream");
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (i > 0 && i < pieces.size()) response.stall();
        response.send("data: " + json::dumps(events[i]) + "\n\n");
    }
    return response;
}

// Whether the answer renders in its streaming colour.
bool streams(const AnswerItem& answer) {
    return !answer.is_complete() &&
           answer.shown_html().contains(QStringLiteral("body { color: ") + ui::styles::FEED_ANSWER_ACTIVE);
}

// What every row of the feed shows, whether or not it has a widget, and the
// group's rows for each question group.
QStringList feed_rows(ChatFeedWidget& feed) {
    QStringList shown;
    for (int i = 0; i < feed.row_count(); ++i) {
        const ChatFeedWidget::RowContent row = feed.row_content(i);
        QString text = QString::fromLatin1(row.type->className()) + ": " + row.text;
        if (auto* group = qobject_cast<QueryGroup*>(feed.row_widget(i)))
            for (QWidget* part : group->rows()) text += QStringLiteral(" | ") + part->metaObject()->className();
        shown << text + row.question + row.answer;
    }
    return shown;
}

// The shown texts of a question group, top to bottom: "Q: ..." for its
// question, "S: ..." for a status line, "T: ..." for a tool-call card and
// "A: ..." for its answer.
QStringList group_rows(const QueryGroup& group) {
    QStringList rows;
    for (QWidget* row : group.rows()) {
        if (auto* question = qobject_cast<QuestionItem*>(row))
            rows << "Q: " + question->text_label()->text();
        else if (auto* status = qobject_cast<StatusItem*>(row))
            rows << "S: " + status->text();
        else if (qobject_cast<ToolCallItem*>(row))
            rows << "T: " + card_summary(*row);
        else if (auto* answer = qobject_cast<AnswerItem*>(row))
            rows << "A: " + answer->get_text();
    }
    return rows;
}

// The feed's status lines of their own (outside any group).
QStringList feed_status_lines(const ChatFeedWidget& feed) {
    QStringList lines;
    for (int i = 0; i < feed.row_count(); ++i) {
        const ChatFeedWidget::RowContent row = feed.row_content(i);
        if (row.type == &StatusItem::staticMetaObject) lines << row.text;
    }
    return lines;
}

}  // namespace

class TestLiveView : public QObject {
    Q_OBJECT

    std::unique_ptr<TestApp> app_;
    std::unique_ptr<LiveView> view_;
    int brain_clock_ = 0;

    MenuBarApp& app() { return app_->app(); }
    LiveView& view() { return *view_; }
    HttpTestServer& model_server() { return app_->model_server(); }

    // Later brains are newer.
    Brain store_brain(const std::string& name, const std::vector<std::string>& questions = {}) {
        ++brain_clock_;
        const Brain brain = database::BrainRepository(*app().db).create(
            Brain{.name = name, .created_at = make_timestamp(2025, 1, 1, 0, 0, brain_clock_)});
        for (std::size_t i = 0; i < questions.size(); ++i) {
            database::QuestionRepository(*app().db).create(
                Question{.brain_id = brain.id, .text = questions[i], .position = static_cast<std::int64_t>(i)});
        }
        return brain;
    }

    void open_view() {
        view_ = std::make_unique<LiveView>(app());
        view_->resize(420, 760);
        view_->show();
        settle();
    }

    // The header's controls, left to right: pop-out, brain icon, selector,
    // edit, add, history, details, settings.
    QPushButton* header_button(int index) {
        return qobject_cast<QPushButton*>(view().layout()->itemAt(0)->layout()->itemAt(index)->widget());
    }

    std::vector<Session> sessions() { return database::SessionRepository(*app().db).get_recent(100); }
    Session stored_session(const std::string& id) { return *database::SessionRepository(*app().db).get(id); }
    std::vector<ChatFeedItem> rows(const std::string& session_id) {
        return database::ChatFeedItemRepository(*app().db).get_by_session(session_id);
    }
    std::string session_id() { return view().current_session()->id; }

    // The answer row of the question asked last in the session.
    ChatFeedItem last_answer_row(const std::string& session) {
        const std::vector<ChatFeedItem> stored = rows(session);
        for (auto row = stored.rbegin(); row != stored.rend(); ++row) {
            if (row->item_type == FeedItemType::ANSWER) return *row;
        }
        return {};
    }
    bool answered(const std::string& session, const std::string& row_id) {
        for (const ChatFeedItem& row : rows(session)) {
            if (row.id == row_id) return !row.content.empty();
        }
        return false;
    }

    void ask(const QString& text) {
        view().input()->setText(text);
        QTest::keyClick(view().input(), Qt::Key_Return);
    }

    // Until every stored answer row holds its answer (or its failure).
    void wait_for_questions_to_end() {
        const auto waiting = [&] {
            return app().db->conn().run([](database::Operation& op) {
                return (*op.execute("SELECT count(*) FROM chat_feed_items WHERE item_type = 'answer' AND content = ''")
                             .fetch_one())[0]
                    .as_integer();
            });
        };
        QTRY_COMPARE_WITH_TIMEOUT(waiting(), std::int64_t(0), ANSWER_WAIT_MS);
        settle();
    }

    void store_feedback_choice(std::optional<bool> choice) {
        database::UserSettingsRepository repository(*app().db);
        UserSettings settings = repository.get();
        settings.feedback_opt_in = choice;
        repository.update(settings);
    }

private slots:
    void initTestCase() {
        QVERIFY2(qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"),
                 "run through scripts/test, which starts the Secret Service");
        if (!qEnvironmentVariableIsSet("QUILLORA_API_KEY")) qputenv("QUILLORA_API_KEY", MAKER_KEY.toBase64());
        secrets().set(OPENAI_API_KEY, "sk-live-view-test");
    }

    void init() {
        TestApp::Options options;
        options.before_start = [](const fs::path&) { testing::install_embedding_model(Embedder::get_model_dir()); };
        app_ = std::make_unique<TestApp>(options);
        // The model loads after start-up; these questions are asked with it there.
        QTRY_VERIFY_WITH_TIMEOUT(app_->app().embedder != nullptr, ANSWER_WAIT_MS);
    }

    void cleanup() {
        view_.reset();
        while (!WorkerThread::stop_running_workers(MenuBarApp::QUIT_WAIT)) {}
        app_.reset();
    }

    // ---- brains and sessions ----

    void starting_with_three_brains_opens_one_idle_session_for_the_newest() {
        store_brain("Oldest", {"Old question?"});
        store_brain("Middle");
        const Brain newest = store_brain("Newest", {"First?", "Second?", "Third?"});
        open_view();

        QCOMPARE(view().brain_combo()->count(), 3);
        QCOMPARE(view().brain_combo()->itemText(0), QStringLiteral("Newest"));
        QCOMPARE(view().brain_combo()->itemText(2), QStringLiteral("Oldest"));
        QCOMPARE(view().brain_combo()->currentIndex(), 0);
        QCOMPARE(view().active_brain()->id, newest.id);

        const std::vector<Session> stored = sessions();
        QCOMPARE(stored.size(), std::size_t(1));
        QCOMPARE(stored[0].id, session_id());
        QCOMPARE(stored[0].name, std::string("Newest"));
        QCOMPARE(stored[0].current_brain_id, std::optional(newest.id));
        QVERIFY(!stored[0].is_live);
        QVERIFY(!stored[0].ended_at);
        QVERIFY(!stored[0].rating);

        QCOMPARE(view().question_rows().size(), std::size_t(3));
        QCOMPARE(view().question_rows()[0]->text_label()->text(), QStringLiteral("First?"));
        QCOMPARE(view().question_rows()[2]->text_label()->text(), QStringLiteral("Third?"));
        for (const LiveQuestionRow* row : view().question_rows()) QVERIFY(!row->is_active());
        QVERIFY(view().chat_feed()->items().empty());
    }

    void starting_without_a_brain_stores_nothing() {
        const int stored_by_the_shell = static_cast<int>(sessions().size());
        open_view();
        QCOMPARE(view().brain_combo()->count(), 0);
        QVERIFY(!view().active_brain());
        QVERIFY(!view().current_session());
        QCOMPARE(static_cast<int>(sessions().size()), stored_by_the_shell);
        QVERIFY(view().question_rows().empty());
        // Nothing can be asked without a brain.
        ask(QStringLiteral("Anyone there?"));
        QCOMPARE(model_server().requests().size(), std::size_t(0));
    }

    void choosing_another_brain_ends_the_idle_session_and_opens_one_for_it() {
        const Brain older = store_brain("Older", {"Older's question?"});
        store_brain("Newer", {"Newer's question?"});
        open_view();
        const std::string first = session_id();
        view().chat_feed()->add_transcript(QStringLiteral("You: shown before the change"));

        view().brain_combo()->setCurrentIndex(1);
        QCOMPARE(view().active_brain()->id, older.id);
        const Session ended = stored_session(first);
        QVERIFY(ended.ended_at);
        QVERIFY(!ended.is_live);
        QVERIFY(session_id() != first);
        const Session idle = stored_session(session_id());
        QCOMPARE(idle.current_brain_id, std::optional(older.id));
        QVERIFY(!idle.ended_at);
        QCOMPARE(view().question_rows().size(), std::size_t(1));
        QCOMPARE(view().question_rows()[0]->text_label()->text(), QStringLiteral("Older's question?"));
        settle();
        QVERIFY(view().chat_feed()->items().empty());

        // The brain already chosen, or one the selector does not hold: nothing changes.
        const std::size_t before = sessions().size();
        view().set_active_brain(QString::fromStdString(older.id));
        view().set_active_brain(QStringLiteral("no-such-brain"));
        QCOMPARE(sessions().size(), before);
        QCOMPARE(view().active_brain()->id, older.id);
    }

    void a_reload_makes_the_newest_brain_active_again() {
        const Brain older = store_brain("Older");
        const Brain newer = store_brain("Newer");
        open_view();
        view().set_active_brain(QString::fromStdString(older.id));
        const std::string before = session_id();
        view().refresh_brains();
        QCOMPARE(view().active_brain()->id, newer.id);
        QVERIFY(stored_session(before).ended_at);
        QCOMPARE(stored_session(session_id()).current_brain_id, std::optional(newer.id));
    }

    // While questions stall, neither a brain change nor a reload waits for
    // them, however often: three changes hold the page's event loop no more
    // than 50 ms longer than the same changes do with no question running
    // (each stores two session rows, which a busy disk may take its time
    // with). The answers still reach their rows in the session they were
    // asked in, and not the new feed.
    void running_questions_keep_their_answers_across_a_change_data() {
        QTest::addColumn<bool>("reload");
        QTest::newRow("brain change") << false;
        QTest::newRow("reload") << true;
    }
    void running_questions_keep_their_answers_across_a_change() {
        QFETCH(bool, reload);
        const Brain older = store_brain("Older");
        const Brain newer = store_brain("Newer");
        open_view();
        const auto three_changes = [&] {
            bench::Heartbeat heartbeat;
            for (const Brain* chosen : {&older, &newer, &older}) {
                if (reload)
                    view().refresh_brains();
                else
                    view().set_active_brain(QString::fromStdString(chosen->id));
                QTest::qWait(20);
            }
            heartbeat.stop();
            return heartbeat.worst();
        };
        const double without_questions = three_changes();
        view().set_active_brain(QString::fromStdString(newer.id));
        model_server().add(held_answer({"First ", "answer"}));
        model_server().add(held_answer({"Second ", "answer"}));
        const std::string asked_in = session_id();
        ask(QStringLiteral("One?"));
        ask(QStringLiteral("Two?"));
        QVERIFY(model_server().wait_for_requests(2));

        const double with_questions = three_changes();
        QVERIFY2(with_questions < without_questions + 50,
                 qPrintable(QStringLiteral("%1 ms, %2 without questions").arg(with_questions).arg(without_questions)));
        if (!reload) QCOMPARE(view().active_brain()->id, older.id);
        QVERIFY(session_id() != asked_in);

        model_server().release_stalls();
        wait_for_questions_to_end();
        QStringList stored;
        for (const ChatFeedItem& row : rows(asked_in)) {
            if (row.item_type == FeedItemType::ANSWER) stored << QString::fromStdString(row.content);
        }
        stored.sort();
        QCOMPARE(stored, (QStringList{"First answer", "Second answer"}));
        QVERIFY(view().chat_feed()->items().empty());
        QVERIFY(rows(session_id()).empty());
    }

    // A question streaming while the brain changes during a recording, or
    // while the page comes back from the brain editor: its group stays, goes
    // on streaming in the streaming colour, and its stored row holds what it
    // showed.
    void a_question_streams_on_across_a_change_while_recording_data() {
        QTest::addColumn<bool>("from_editor");
        QTest::newRow("brain change") << false;
        QTest::newRow("back from the editor") << true;
    }
    void a_question_streams_on_across_a_change_while_recording() {
        QFETCH(bool, from_editor);
        const Brain older = store_brain("Older");
        store_brain("Newer");
        open_view();
        view()._start_recording();
        const std::string recorded = session_id();
        model_server().add(answer_in_pieces({"First part. ", "Second part. ", "Third part."}));
        ask(QStringLiteral("What was said?"));
        const std::string thread = *last_answer_row(recorded).thread_id;
        QueryGroup* group = view().chat_feed()->query_group(thread);
        QTRY_COMPARE_WITH_TIMEOUT(group->answer_item()->get_text(), QStringLiteral("First part. "), ANSWER_WAIT_MS);
        QVERIFY(streams(*group->answer_item()));

        if (from_editor)
            view().refresh_brains();
        else
            view().set_active_brain(QString::fromStdString(older.id));
        QCOMPARE(session_id(), recorded);
        QCOMPARE(view().chat_feed()->query_group(thread), group);
        QCOMPARE(group->answer_item()->get_text(), QStringLiteral("First part. "));
        QVERIFY(streams(*group->answer_item()));

        model_server().release_stalls();
        QTRY_COMPARE_WITH_TIMEOUT(group->answer_item()->get_text(), QStringLiteral("First part. Second part. "),
                                  ANSWER_WAIT_MS);
        QVERIFY(streams(*group->answer_item()));
        model_server().release_stalls();
        wait_for_questions_to_end();
        QVERIFY(group->answer_item()->is_complete());
        QCOMPARE(group->answer_item()->get_text(), QStringLiteral("First part. Second part. Third part."));
        QCOMPARE(QString::fromStdString(last_answer_row(recorded).content), group->answer_item()->get_text());
        view()._stop_recording();
    }

    // Back from the brain editor (and after saving a brain there) during a
    // recording, with the recording still current, the feed shows what it
    // showed: the earlier recording's line and its export row, the current
    // recording's line, a question with its tool-call card.
    void the_feed_stays_as_it_was_when_the_recording_stays_current_data() {
        QTest::addColumn<bool>("saved");
        QTest::newRow("back from the editor") << false;
        QTest::newRow("a brain saved in the editor") << true;
    }
    void the_feed_stays_as_it_was_when_the_recording_stays_current() {
        QFETCH(bool, saved);
        const Brain older = store_brain("Older");
        store_brain("Newer");
        open_view();
        view()._start_recording();
        view()._on_transcript(TranscriptEntry{.speaker = SpeakerType::OTHER, .text = "Earlier words"}, true);
        view()._stop_recording();
        view()._start_recording();
        const std::string recorded = session_id();
        view()._on_transcript(TranscriptEntry{.speaker = SpeakerType::USER, .text = "Now"}, true);
        model_server().add(ScriptedResponse{.stall_head = true}.cut());
        ask(QStringLiteral("What is in my files?"));
        QVERIFY(model_server().wait_for_requests(1));
        const std::string thread = *last_answer_row(recorded).thread_id;
        view()._on_tool_call(thread, ToolCallDetail{.summary = "Searched: \"files\""});
        settle();
        ChatFeedWidget& feed = *view().chat_feed();
        const QStringList before = feed_rows(feed);
        QCOMPARE(count_rows<ExportItem>(feed), 1);
        QCOMPARE(count_rows<TranscriptItem>(feed), 2);
        const std::vector<QWidget*> widgets = feed.items();
        const QStringList group_before = group_rows(*feed.query_group(thread));
        QVERIFY(group_before.contains(QStringLiteral("T: Searched: \"files\"")));

        view().refresh_brains();
        if (saved) view().set_active_brain(QString::fromStdString(older.id));
        settle();
        QCOMPARE(session_id(), recorded);
        QCOMPARE(feed_rows(feed), before);
        QCOMPARE(feed.items(), widgets);
        QCOMPARE(group_rows(*feed.query_group(thread)), group_before);
        model_server().release_stalls();
        wait_for_questions_to_end();
        view()._stop_recording();
    }

    // The dot's pulse draws the dot at the animation's opacity over the bar.
    void the_recording_dot_fades_over_the_listening_bar() {
        store_brain("Brain");
        open_view();
        view()._start_recording();
        auto* pulse = view().findChild<QPropertyAnimation*>();
        QVERIFY(pulse);
        QCOMPARE(pulse->state(), QAbstractAnimation::Running);
        pulse->stop();
        auto* fade = view().findChild<QGraphicsOpacityEffect*>();
        auto* dot = qobject_cast<QLabel*>(fade->parent());
        QCOMPARE(dot->graphicsEffect(), fade);
        const auto painted = [&](qreal opacity) {
            fade->setOpacity(opacity);
            settle();
            return testing::painted_at(dot, dot->rect().center());
        };
        const QColor red(ui::styles::RECORDING_COLOR);
        const QColor card(ui::styles::BG_CARD);
        const auto near = [](const QColor& a, const QColor& b) {
            return std::abs(a.red() - b.red()) <= 8 && std::abs(a.green() - b.green()) <= 8 &&
                   std::abs(a.blue() - b.blue()) <= 8;
        };
        const auto mix = [&](qreal opacity) {
            return QColor::fromRgbF(card.redF() + (red.redF() - card.redF()) * opacity,
                                    card.greenF() + (red.greenF() - card.greenF()) * opacity,
                                    card.blueF() + (red.blueF() - card.blueF()) * opacity);
        };
        for (const qreal opacity : {1.0, 0.15, 0.6, 1.0}) {
            const QColor shown = painted(opacity);
            QVERIFY2(near(shown, mix(opacity)), qPrintable(QStringLiteral("%1 at %2").arg(shown.name()).arg(opacity)));
        }
        view()._stop_recording();
    }

    // ---- asking ----

    void rows_take_the_next_positions_and_an_answer_keeps_its_place() {
        store_brain("Brain");
        open_view();
        const std::string session = session_id();
        database::ChatFeedItemRepository feed_rows(*app().db);
        for (int position = 0; position <= 7; ++position) {
            feed_rows.create(ChatFeedItem{.session_id = session, .content = "Other: earlier", .position = position});
        }
        model_server().add(held_answer({"Late answer"}));
        ask(QStringLiteral("Where are we?"));
        QVERIFY(model_server().wait_for_requests(1));
        view()._on_transcript(TranscriptEntry{.session_id = session, .speaker = SpeakerType::USER, .text = "Meanwhile"},
                              true);
        model_server().release_stalls();
        wait_for_questions_to_end();

        const std::vector<ChatFeedItem> stored = rows(session);
        QCOMPARE(stored.size(), std::size_t(11));
        QCOMPARE(stored[8].item_type, FeedItemType::QUESTION);
        QCOMPARE(stored[8].content, std::string("Where are we?"));
        QCOMPARE(stored[8].position, std::int64_t(8));
        QVERIFY(!stored[8].thread_id);
        QCOMPARE(stored[9].item_type, FeedItemType::ANSWER);
        QCOMPARE(stored[9].position, std::int64_t(9));
        QCOMPARE(stored[9].content, std::string("Late answer"));
        QVERIFY(stored[9].thread_id && !stored[9].thread_id->empty());
        QCOMPARE(stored[10].item_type, FeedItemType::TRANSCRIPT);
        QCOMPARE(stored[10].content, std::string("You: Meanwhile"));
        QCOMPARE(stored[10].position, std::int64_t(10));
    }

    void a_session_without_rows_starts_at_zero() {
        store_brain("Brain");
        open_view();
        model_server().add(rs::event_stream(rs::text_round({"Hi"})));
        ask(QStringLiteral("First?"));
        wait_for_questions_to_end();
        const std::vector<ChatFeedItem> stored = rows(session_id());
        QCOMPARE(stored.size(), std::size_t(2));
        QCOMPARE(stored[0].position, std::int64_t(0));
        QCOMPARE(stored[1].position, std::int64_t(1));
    }

    // The reports of a run with a tool call, in the order a question thread
    // sends them, and the status line each leaves.
    void the_status_line_follows_each_step() {
        store_brain("Brain");
        open_view();
        model_server().add(ScriptedResponse{.stall_head = true}.cut());
        ask(QStringLiteral("What's in my files?"));
        QVERIFY(model_server().wait_for_requests(1));
        const std::string thread = *last_answer_row(session_id()).thread_id;
        QueryGroup* group = view().chat_feed()->query_group(thread);
        QVERIFY(group);
        // The thread's own reports up to its request come first.
        QTRY_COMPARE(group_rows(*group), (QStringList{"Q: What's in my files?", "S: Thinking...", "A: "}));

        const auto step = [](StepType type, StepStatus status) {
            return ExecutionStep{.step_type = type, .status = status};
        };
        const auto report = [&](const ExecutionStep& reported) {
            view()._on_step_update(thread, reported);
            settle();
            return group_rows(*group);
        };
        using enum StepType;
        using enum StepStatus;
        QCOMPARE(report(step(LISTENING, IN_PROGRESS)),
                 (QStringList{"Q: What's in my files?", "S: Listening to the conversation", "A: "}));
        QCOMPARE(report(ExecutionStep{.status = COMPLETED}), (QStringList{"Q: What's in my files?", "A: "}));
        QCOMPARE(report(step(GENERATING, IN_PROGRESS)),
                 (QStringList{"Q: What's in my files?", "S: Thinking...", "A: "}));
        QCOMPARE(report(ExecutionStep{.status = COMPLETED}), (QStringList{"Q: What's in my files?", "A: "}));
        QCOMPARE(report(step(SEARCHING_FILES, IN_PROGRESS)),
                 (QStringList{"Q: What's in my files?", "S: Looking through your files", "A: "}));
        QCOMPARE(report(ExecutionStep{.status = COMPLETED}), (QStringList{"Q: What's in my files?", "A: "}));
        view()._on_tool_call(thread, ToolCallDetail{.summary = "Searched: \"files\""});
        QCOMPARE(report(step(READING_FILE, IN_PROGRESS)),
                 (QStringList{"Q: What's in my files?", "T: Searched: \"files\"", "S: Reading file...", "A: "}));
        QCOMPARE(report(ExecutionStep{.status = COMPLETED}),
                 (QStringList{"Q: What's in my files?", "T: Searched: \"files\"", "A: "}));
        QCOMPARE(report(step(GENERATING, IN_PROGRESS)),
                 (QStringList{"Q: What's in my files?", "T: Searched: \"files\"", "S: Thinking...", "A: "}));
        view()._on_delta(thread, "Two files.");
        QCOMPARE(report(ExecutionStep{.status = COMPLETED}),
                 (QStringList{"Q: What's in my files?", "T: Searched: \"files\"", "A: "}));
        view()._on_complete(thread, AIResponse{.text = "Two files."});
        settle();
        QCOMPARE(group_rows(*group),
                 (QStringList{"Q: What's in my files?", "T: Searched: \"files\"", "A: Two files."}));
        QVERIFY(group->answer_item()->is_complete());
        QCOMPARE(last_answer_row(session_id()).content, std::string("Two files."));
        model_server().release_stalls();
    }

    void a_failed_question_says_why_and_its_row_keeps_that() {
        store_brain("Brain");
        open_view();
        model_server().add(ScriptedResponse{.status = 500}.send(R"({"error": {"message": "overloaded"}})"));
        ask(QStringLiteral("Will it fail?"));
        wait_for_questions_to_end();
        const ChatFeedItem answer = last_answer_row(session_id());
        QueryGroup* group = view().chat_feed()->query_group(*answer.thread_id);
        const QStringList shown = group_rows(*group);
        QCOMPARE(shown.size(), 3);
        QVERIFY2(shown[1].startsWith("S: Failed: The model service answered HTTP 500"), qPrintable(shown[1]));
        QVERIFY(shown[1].contains("overloaded"));
        QCOMPARE(QString::fromStdString(answer.content), shown[1].mid(3));
        QVERIFY(group->answer_item()->is_complete());
    }

    void a_typed_question_is_trimmed_and_blank_ones_are_refused_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("with_return");
        QTest::addColumn<QString>("asked");
        QTest::newRow("blanks around, Return") << "  What next?\t " << true << "What next?";
        QTest::newRow("blanks around, send button") << "\u00a0 What next? " << false << "What next?";
        QTest::newRow("only blanks, Return") << "   " << true << "";
        QTest::newRow("only blanks, send button") << " \t " << false << "";
        QTest::newRow("empty, Return") << "" << true << "";
    }
    void a_typed_question_is_trimmed_and_blank_ones_are_refused() {
        QFETCH(QString, typed);
        QFETCH(bool, with_return);
        QFETCH(QString, asked);
        store_brain("Brain", {"Preset?"});
        open_view();
        QTest::mouseClick(view().question_rows()[0], Qt::LeftButton);
        model_server().add(rs::event_stream(rs::text_round({"Fine"})));
        wait_for_questions_to_end();
        const std::size_t stored_before = rows(session_id()).size();

        view().input()->setText(typed);
        if (with_return)
            QTest::keyClick(view().input(), Qt::Key_Return);
        else
            view().send_button()->click();
        if (asked.isEmpty()) {
            QCOMPARE(view().input()->text(), typed);
            QCOMPARE(rows(session_id()).size(), stored_before);
            QVERIFY(view().question_rows()[0]->is_active());
            return;
        }
        QVERIFY(view().input()->text().isEmpty());
        QVERIFY(!view().question_rows()[0]->is_active());
        QVERIFY(!view().active_question_id());
        const std::vector<ChatFeedItem> stored = rows(session_id());
        QCOMPARE(stored.size(), stored_before + 2);
        QCOMPARE(QString::fromStdString(stored[stored_before].content), asked);
        QueryGroup* group = view().chat_feed()->query_group(*stored.back().thread_id);
        QCOMPARE(group_rows(*group).first(), "Q: " + asked);
        QCOMPARE(view().chat_feed()->items().back(), group);
        wait_for_questions_to_end();
    }

    void a_clicked_row_is_marked_and_asked_as_stored() {
        store_brain("Brain", {"  Padded preset  ", "Other?", ""});
        open_view();
        const auto& question_rows = view().question_rows();
        const std::string session = session_id();

        QTest::mouseClick(question_rows[0], Qt::LeftButton);
        QVERIFY(question_rows[0]->is_active());
        QCOMPARE(question_rows[0]->indicator()->text(), QStringLiteral("▶"));
        QCOMPARE(view().active_question_id(), std::optional(question_rows[0]->question.id));
        QCOMPARE(rows(session)[0].content, std::string("  Padded preset  "));

        QTest::mouseClick(question_rows[1], Qt::LeftButton);
        QVERIFY(!question_rows[0]->is_active());
        QVERIFY(question_rows[0]->indicator()->text().isEmpty());
        QVERIFY(question_rows[1]->is_active());

        // Other buttons ask nothing and keep the marks.
        QTest::mouseClick(question_rows[0], Qt::RightButton);
        QTest::mouseClick(question_rows[0], Qt::MiddleButton);
        QVERIFY(question_rows[1]->is_active());
        QCOMPARE(rows(session).size(), std::size_t(4));

        // The same row twice: two groups, rows at the next four positions.
        QTest::mouseClick(question_rows[1], Qt::LeftButton);
        QTest::mouseClick(question_rows[2], Qt::LeftButton);  // an empty preset is asked too
        const std::vector<ChatFeedItem> stored = rows(session);
        QCOMPARE(stored.size(), std::size_t(8));
        for (std::size_t i = 0; i < stored.size(); ++i) QCOMPARE(stored[i].position, std::int64_t(i));
        QCOMPARE(stored[6].content, std::string());
        QVERIFY(stored[3].thread_id != stored[5].thread_id);
        QCOMPARE(group_rows(*view().chat_feed()->query_group(*stored[7].thread_id)), (QStringList{"A: "}));
        wait_for_questions_to_end();

        // A rebuild of the rows marks none of them.
        view().refresh_brains();
        for (const LiveQuestionRow* row : view().question_rows()) QVERIFY(!row->is_active());
    }

    // Two model rounds with a file search over an indexed folder: the feed
    // streams both rounds' text and links the cited file, the audit trail is
    // stored, and the feed row keeps what was shown.
    void a_question_with_a_file_search_is_answered_cited_and_stored() {
        QVERIFY(app().embedder);
        const Brain brain = store_brain("Finance");
        const fs::path folder = app_->home().path() / "reports";
        testing::write_file(folder / "budget.md", "The budget for next year is forty thousand.");
        testing::write_file(folder / "notes.txt", "Nothing about money here.");
        database::ResourceRepository resources(*app().db);
        const Resource resource = resources.create(
            Resource{.resource_type = ResourceType::FOLDER, .name = "Reports", .path = folder.string()});
        resources.link_to_brain(resource.id, brain.id);
        IndexThread indexing(resource, {(folder / "budget.md").string(), (folder / "notes.txt").string()},
                             app().embedder, FileScanner(), std::make_unique<database::RAGService>(*app().db));
        QSignalSpy indexed(&indexing, &IndexThread::complete);
        indexing.start();
        QVERIFY(indexed.wait(ANSWER_WAIT_MS));
        QVERIFY(indexing.wait(ANSWER_WAIT_MS));

        open_view();
        model_server().add(
            rs::event_stream(rs::tool_round({{"call_1", "search_files", R"({"query": "budget"})"}}, "Let me look. ")));
        model_server().add(rs::event_stream(rs::text_round({"It is [40k](budget.md)", "."})));
        ask(QStringLiteral("What is the budget?"));
        wait_for_questions_to_end();

        const ChatFeedItem answer_row = last_answer_row(session_id());
        QCOMPARE(answer_row.content, std::string("Let me look. It is [40k](budget.md)."));
        QueryGroup* group = view().chat_feed()->query_group(*answer_row.thread_id);
        QCOMPARE(group_rows(*group), (QStringList{"Q: What is the budget?", "T: Searched: \"budget\"",
                                                  "A: Let me look. It is [40k](budget.md)."}));
        const QString html = group->answer_item()->shown_html();
        const QRegularExpression link(QStringLiteral("<a href=\"file://(/[^\"]*/reports/budget\\.md)\">40k</a>"));
        QVERIFY2(link.match(html).hasMatch(), qPrintable(html));

        // The audit trail keeps the model's own last text.
        const std::vector<Interaction> interactions =
            database::InteractionRepository(*app().db).get_by_session(session_id());
        QCOMPARE(interactions.size(), std::size_t(1));
        QCOMPARE(interactions[0].query_text, std::string("What is the budget?"));
        QCOMPARE(interactions[0].query_type, QueryType::FREEFORM);
        QCOMPARE(interactions[0].brain_id, brain.id);
        const auto steps = app().db->conn().run([&](database::Operation& op) {
            return op
                .execute("SELECT step_type FROM execution_steps WHERE interaction_id = ? ORDER BY rowid",
                         {interactions[0].id})
                .fetch_all();
        });
        QCOMPARE(steps.size(), std::size_t(4));
        QCOMPARE(steps[2][0].as_text(), std::string("searching_files"));
        const auto calls = app().db->conn().run([&](database::Operation& op) {
            return op.execute("SELECT tool_name FROM tool_calls WHERE interaction_id = ?", {interactions[0].id})
                .fetch_all();
        });
        QCOMPARE(calls.size(), std::size_t(1));
        QCOMPARE(calls[0][0].as_text(), std::string("search_files"));
        const std::optional<AIResponse> response =
            database::AIResponseRepository(*app().db).get_by_interaction(interactions[0].id);
        QVERIFY(response);
        QCOMPARE(response->text, std::string("It is [40k](budget.md)."));
        QCOMPARE(response->file_references.at(0).display_name, std::string("budget.md"));
    }

    void a_later_question_carries_the_earlier_answer_of_its_session() {
        store_brain("Brain");
        open_view();
        model_server().add(rs::event_stream(rs::text_round({"Blue."})));
        ask(QStringLiteral("Which colour?"));
        wait_for_questions_to_end();
        model_server().add(rs::event_stream(rs::text_round({"Yes."})));
        ask(QStringLiteral("Sure?"));
        wait_for_questions_to_end();
        const Json second = json::loads(model_server().requests().at(1).body);
        QCOMPARE(json::dumps(second["input"]),
                 std::string(R"([{"role": "user", "content": "Which colour?"}, )"
                             R"({"role": "assistant", "content": "Blue."}, {"role": "user", "content": "Sure?"}])"));
        // A new session knows nothing of it.
        view().refresh_brains();
        model_server().add(rs::event_stream(rs::text_round({"Hm."})));
        ask(QStringLiteral("Again?"));
        wait_for_questions_to_end();
        const Json third = json::loads(model_server().requests().at(2).body);
        QCOMPARE(third["input"].size(), std::size_t(1));
    }

    // ---- layout ----

    void the_page_is_laid_out_as_built() {
        store_brain("Brain", {"One?"});
        open_view();
        auto* page = qobject_cast<QVBoxLayout*>(view().layout());
        QCOMPARE(page->contentsMargins(), QMargins(16, 12, 16, 12));
        QCOMPARE(page->spacing(), 12);
        QCOMPARE(page->count(), 5);
        QCOMPARE(page->itemAt(3)->widget(), view().chat_feed());
        for (int i = 0; i < page->count(); ++i) QCOMPARE(page->stretch(i), i == 3 ? 1 : 0);

        QMap<QString, QString> tooltips;
        int icon_buttons = 0;
        for (const QPushButton* button : view().findChildren<QPushButton*>()) {
            if (button->objectName() != "iconBtn") continue;
            ++icon_buttons;
            QVERIFY(button->text().isEmpty());
            QCOMPARE(button->cursor().shape(), Qt::PointingHandCursor);
            if (!button->toolTip().isEmpty()) tooltips[button->toolTip()] = button->toolTip();
        }
        QCOMPARE(icon_buttons, 8);  // six in the header, stop and send
        QCOMPARE(tooltips.keys(), (QStringList{"Open in window", "Session details", "Session history"}));
        QCOMPARE(view().send_button()->height(), 28);
        QCOMPARE(view().stop_button()->height(), 24);
        QCOMPARE(header_button(0)->height(), 24);
        QCOMPARE(view().brain_combo()->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);

        QCOMPARE(view().record_button()->text(), QStringLiteral("Start Recording"));
        QVERIFY(view().record_button()->isVisible());
        QVERIFY(!view().listening_bar()->isVisible());
        QVERIFY(view().listening_text()->text().isEmpty());
        QCOMPARE(view().input()->placeholderText(), QStringLiteral("Ask anything..."));
        const auto* heading = view().findChild<QLabel*>(QStringLiteral("sectionLabel"));
        QCOMPARE(heading->text(), QStringLiteral("QUESTIONS"));
        QCOMPARE(view().question_rows()[0]->objectName(), QStringLiteral("questionRow"));
        QCOMPARE(view().styleSheet(), ui::styles::STYLE_SHEET);

        QPushButton* pop_out = header_button(0);
        QCOMPARE(pop_out->toolTip(), QStringLiteral("Open in window"));
        view().set_detached(true);
        QCOMPARE(pop_out->toolTip(), QStringLiteral("Back to menu bar"));
        view().set_detached(true);
        QCOMPARE(pop_out->toolTip(), QStringLiteral("Back to menu bar"));
        view().set_detached(false);
        QCOMPARE(pop_out->toolTip(), QStringLiteral("Open in window"));
    }

    void many_questions_scroll_in_a_list_that_never_grows_past_its_limit() {
        std::vector<std::string> many;
        for (int i = 0; i < 12; ++i) many.push_back("Question number " + std::to_string(i) + "?");
        store_brain("Brain", many);
        open_view();
        QScrollArea* list = view().questions_scroll();
        QCOMPARE(list->maximumHeight(), LiveView::QUESTIONS_MAX_HEIGHT);
        QVERIFY(list->height() <= LiveView::QUESTIONS_MAX_HEIGHT);
        QCOMPARE(list->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QVERIFY(list->verticalScrollBar()->maximum() > 0);

        // Only the feed takes the height of a taller window.
        const int feed_before = view().chat_feed()->height();
        const int list_before = list->height();
        view().resize(420, 960);
        settle();
        QCOMPARE(view().chat_feed()->height(), feed_before + 200);
        QCOMPARE(list->height(), list_before);
    }

    void the_header_buttons_lead_where_they_should() {
        const Brain brain = store_brain("Brain");
        open_view();
        QSignalSpy picker(&view(), &LiveView::navigate_to_picker);
        QSignalSpy editor(&view(), &LiveView::navigate_to_brain_edit);
        QSignalSpy settings(&view(), &LiveView::navigate_to_settings);
        QSignalSpy history(&view(), &LiveView::navigate_to_history);
        QSignalSpy pop_out(&view(), &LiveView::pop_out_requested);
        for (int index : {0, 3, 4, 5, 7}) header_button(index)->click();
        QCOMPARE(pop_out.count(), 1);
        QCOMPARE(editor.count(), 1);
        QCOMPARE(editor.at(0).at(0).toString(), QString::fromStdString(brain.id));
        QCOMPARE(picker.count(), 1);
        QCOMPARE(history.count(), 1);
        QCOMPARE(history.at(0).at(0).toString(), QString::fromStdString(brain.id));
        QCOMPARE(history.at(0).at(1).toString(), QString::fromStdString(session_id()));
        QCOMPARE(settings.count(), 1);
    }

    // Each click shows what is stored by then, in a new window; the one
    // before is closed.
    void the_details_button_opens_one_window_of_the_current_session() {
        store_brain("Brain");
        open_view();
        QPushButton* details = header_button(6);
        details->click();
        AuditWindow* first = view().audit_window();
        QVERIFY(first);
        QVERIFY(first->isVisible());
        QVERIFY(first->isWindow());
        QCOMPARE(first->windowTitle(), QStringLiteral("Session Details"));
        const auto shows = [](const AuditWindow& window, const QString& text) {
            for (const QLabel* label : window.findChildren<QLabel*>()) {
                if (label->text().contains(text)) return true;
            }
            return false;
        };
        QVERIFY(!shows(*first, QStringLiteral("Stored since")));

        view()._on_transcript(TranscriptEntry{.speaker = SpeakerType::OTHER, .text = "Stored since"}, true);
        details->click();
        AuditWindow* second = view().audit_window();  // the first one is gone
        QVERIFY(second->isVisible());
        QTRY_VERIFY(second->is_timeline_complete());
        QVERIFY(shows(*second, QStringLiteral("Stored since")));
        int shown = 0;
        for (QWidget* window : QApplication::topLevelWidgets())
            shown += qobject_cast<AuditWindow*>(window) && window->isVisible();
        QCOMPARE(shown, 1);

        // Closed by the user: the next click opens a new one.
        second->close();
        details->click();
        QVERIFY(view().audit_window()->isVisible());
    }

    void without_a_brain_the_edit_and_history_buttons_do_nothing() {
        open_view();
        QSignalSpy editor(&view(), &LiveView::navigate_to_brain_edit);
        QSignalSpy history(&view(), &LiveView::navigate_to_history);
        header_button(3)->click();
        header_button(5)->click();
        header_button(6)->click();  // details: no session, nothing
        QCOMPARE(editor.count(), 0);
        QCOMPARE(history.count(), 0);
    }

    // ---- recording, without speech ----

    void recording_is_announced_and_the_stop_button_stops_it() {
        const Brain brain = store_brain("Brain");
        open_view();
        QSignalSpy changes(&view(), &LiveView::recording_changed);
        const std::string idle = session_id();
        view().record_button()->click();
        QVERIFY(view().is_recording());
        QVERIFY(stored_session(idle).ended_at);
        const std::string recorded = session_id();
        QVERIFY(recorded != idle);
        QVERIFY(stored_session(recorded).is_live);
        QCOMPARE(stored_session(recorded).name, std::string("Brain"));
        QVERIFY(!view().record_button()->isVisible());
        QVERIFY(view().listening_bar()->isVisible());

        view().stop_button()->click();
        QVERIFY(!view().is_recording());
        QVERIFY(!app().audio_service->get_current_session());
        QVERIFY(view().record_button()->isVisible());
        QVERIFY(!view().listening_bar()->isVisible());
        QCOMPARE(changes.count(), 2);
        QCOMPARE(changes.at(0).at(0).toBool(), true);
        QCOMPARE(changes.at(1).at(0).toBool(), false);
        QCOMPARE(count_rows<ExportItem>(*view().chat_feed()), 1);
        QVERIFY(session_id() != recorded);
        QCOMPARE(stored_session(session_id()).current_brain_id, std::optional(brain.id));
    }

    // Nothing can be captured without a sound server: the recording still
    // runs and can be stopped, and the bar says why it stays silent.
    void without_a_sound_server_the_listening_bar_says_what_is_missing() {
        store_brain("Brain");
        open_view();
        struct ServerAway {
            const QByteArray previous = qgetenv("PULSE_SERVER");
            ServerAway() { qputenv("PULSE_SERVER", "unix:/nonexistent/quillora-no-sound-server"); }
            ~ServerAway() {
                if (previous.isEmpty())
                    qunsetenv("PULSE_SERVER");
                else
                    qputenv("PULSE_SERVER", previous);
            }
        } away;
        view().record_button()->click();
        QLabel* text = view().listening_text();
        QTRY_VERIFY_WITH_TIMEOUT(text->toolTip().contains(AudioThread::SYSTEM_CAPTURE_UNAVAILABLE), 15000);
        QVERIFY(text->toolTip().startsWith(AudioThread::MIC_CAPTURE_UNAVAILABLE));
        // Whether a stream would be recognised does not matter while nothing is captured.
        QVERIFY(!text->toolTip().contains(AudioThread::MIC_TRANSCRIPTION_UNAVAILABLE));
        QVERIFY(text->text().startsWith(AudioThread::MIC_CAPTURE_UNAVAILABLE));
        view().stop_button()->click();
        QVERIFY(!view().is_recording());
        QCOMPARE(count_rows<ExportItem>(*view().chat_feed()), 1);
    }

    // The stored end of a recording is the moment of its stop; nothing
    // after it ends the session again.
    void a_stopped_recording_keeps_the_end_time_of_its_stop_data() {
        QTest::addColumn<bool>("with_brain");
        QTest::newRow("with a brain") << true;
        QTest::newRow("without a brain") << false;
    }
    void a_stopped_recording_keeps_the_end_time_of_its_stop() {
        QFETCH(bool, with_brain);
        if (with_brain) store_brain("Brain");
        open_view();
        view()._start_recording();
        const std::string recorded = session_id();
        if (!with_brain) QCOMPARE(stored_session(recorded).name, std::string("Recording"));
        view()._stop_recording();
        const std::optional<Timestamp> stopped_at = stored_session(recorded).ended_at;
        QVERIFY(stopped_at);
        QTest::qWait(20);
        if (with_brain) {
            view().refresh_brains();
        } else {
            QCOMPARE(session_id(), recorded);  // stays current without a brain
            view()._start_recording();
            view()._stop_recording();
        }
        QCOMPARE(stored_session(recorded).ended_at, stopped_at);
    }

    void a_brain_change_while_recording_keeps_the_recording_current() {
        const Brain older = store_brain("Older");
        store_brain("Newer");
        open_view();
        view()._start_recording();
        const std::string recorded = session_id();
        view()._on_transcript(TranscriptEntry{.session_id = recorded, .speaker = SpeakerType::OTHER, .text = "Hello"},
                              true);

        view().set_active_brain(QString::fromStdString(older.id));
        view().refresh_brains();
        view().set_active_brain(QString::fromStdString(older.id));
        QCOMPARE(session_id(), recorded);
        QVERIFY(view().is_recording());
        const Session still = stored_session(recorded);
        QVERIFY(still.is_live);
        QVERIFY(!still.ended_at);
        settle();
        QCOMPARE(count_rows<TranscriptItem>(*view().chat_feed()), 1);  // the recording's rows still show

        // A question meanwhile is about the brain now active, stored under the recording.
        model_server().add(rs::event_stream(rs::text_round({"Noted."})));
        ask(QStringLiteral("Who spoke?"));
        wait_for_questions_to_end();
        const std::vector<Interaction> asked = database::InteractionRepository(*app().db).get_by_session(recorded);
        QCOMPARE(asked.size(), std::size_t(1));
        QCOMPARE(asked[0].brain_id, older.id);
        QCOMPARE(rows(recorded).back().content, std::string("Noted."));

        view().stop_button()->click();
        QVERIFY(stored_session(recorded).ended_at);
        QVERIFY(session_id() != recorded);
        QCOMPARE(stored_session(session_id()).current_brain_id, std::optional(older.id));
        QVERIFY(!stored_session(session_id()).ended_at);
    }

    void a_failed_start_leaves_a_usable_idle_session() {
        store_brain("Brain");
        open_view();
        QSignalSpy changes(&view(), &LiveView::recording_changed);
        const std::string idle = session_id();
        const auto rename_settings = [&](const char* from, const char* to) {
            app().db->conn().run(
                [&](database::Operation& op) { op.execute(std::string("ALTER TABLE ") + from + " RENAME TO " + to); });
        };
        rename_settings("user_settings", "user_settings_away");
        QVERIFY_THROWS_EXCEPTION(std::exception, view()._start_recording());
        rename_settings("user_settings_away", "user_settings");

        QCOMPARE(session_id(), idle);
        QVERIFY(!stored_session(idle).ended_at);
        QVERIFY(!view().is_recording());
        QVERIFY(view().record_button()->isVisible());
        QCOMPARE(changes.count(), 0);
        model_server().add(rs::event_stream(rs::text_round({"Still here."})));
        ask(QStringLiteral("Working?"));
        wait_for_questions_to_end();
        QCOMPARE(rows(idle).back().content, std::string("Still here."));
    }

    void the_listening_bar_shows_the_newest_line_cut_to_its_end_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("user");
        QTest::addColumn<bool>("final");
        QTest::addColumn<QString>("shown");
        const QString sixty = QString(59, 'a') + "Z";
        const QString sixty_one = "b" + sixty;
        const QString wide = QString::fromUtf8("é") + QString(55, 'c') + QString::fromUtf8("🎤🎤🎤🎤🎤");
        QTest::newRow("60 characters, whole") << sixty << true << true << sixty;
        QTest::newRow("61 characters, cut") << sixty_one << false << true << "..." + sixty.right(57);
        QTest::newRow("partial, cut by characters")
            << wide + "xy" << true << false << "..." + QString(50, 'c') + QString::fromUtf8("🎤🎤🎤🎤🎤") + "xy";
        QTest::newRow("short partial of the other party") << "hello" << false << false << "hello";
    }
    void the_listening_bar_shows_the_newest_line_cut_to_its_end() {
        QFETCH(QString, line);
        QFETCH(bool, user);
        QFETCH(bool, final);
        QFETCH(QString, shown);
        store_brain("Brain");
        open_view();
        view()._on_transcript(
            TranscriptEntry{.speaker = user ? SpeakerType::USER : SpeakerType::OTHER, .text = line.toStdString()},
            final);
        QCOMPARE(view().listening_text()->text(), shown);
        QCOMPARE(view().listening_text()->styleSheet(),
                 "color: " + (user ? ui::styles::USER_COLOR : ui::styles::TEXT_SECONDARY) + ";");
        QCOMPARE(count_rows<TranscriptItem>(*view().chat_feed()), final ? 1 : 0);
    }

    void final_lines_are_stored_in_order_and_partial_ones_are_not() {
        store_brain("Brain");
        open_view();
        view()._start_recording();
        const std::string recorded = session_id();
        view()._on_transcript(TranscriptEntry{.speaker = SpeakerType::USER, .text = "Half a"}, false);
        view()._on_transcript(TranscriptEntry{.speaker = SpeakerType::OTHER, .text = "Hello there"}, true);
        view()._on_transcript(TranscriptEntry{.speaker = SpeakerType::USER, .text = "Hi <b>you</b>"}, true);
        view()._on_transcript(TranscriptEntry{.speaker = SpeakerType::OTHER, .text = "Still talk"}, false);
        const std::vector<ChatFeedItem> stored = rows(recorded);
        QCOMPARE(stored.size(), std::size_t(2));
        QCOMPARE(stored[0].content, std::string("Other: Hello there"));
        QCOMPARE(stored[0].position, std::int64_t(0));
        QCOMPARE(stored[1].content, std::string("You: Hi <b>you</b>"));
        QCOMPARE(stored[1].position, std::int64_t(1));
        QVERIFY(!stored[1].thread_id);

        // A question now carries both final lines and the pending partial one.
        model_server().add(rs::event_stream(rs::text_round({"Ok."})));
        ask(QStringLiteral("Summary?"));
        wait_for_questions_to_end();
        const Json body = json::loads(model_server().requests().at(0).body);
        QCOMPARE(body["input"][0]["content"].get<std::string>(),
                 std::string("[Live Transcript]\nThem: Hello there\nYou: Hi <b>you</b>\nThem: Still talk"));
        view()._stop_recording();
    }

    // Each question carries every final line heard so far and the pending
    // partial line, the later one also the earlier question and its answer;
    // the lines of the first stay shared with the page's, which grow on.
    void each_question_carries_every_line_heard_before_it() {
        store_brain("Brain");
        open_view();
        view()._start_recording();
        const auto hear = [&](SpeakerType speaker, const std::string& text, bool final) {
            view()._on_transcript(TranscriptEntry{.speaker = speaker, .text = text}, final);
        };
        hear(SpeakerType::OTHER, "Welcome", true);
        hear(SpeakerType::USER, "Thanks \"all\"", true);
        model_server().add(rs::event_stream(rs::text_round({"First."})));
        ask(QStringLiteral("Who spoke?"));
        wait_for_questions_to_end();
        hear(SpeakerType::OTHER, "Next item", true);
        hear(SpeakerType::USER, "Half a", false);
        model_server().add(rs::event_stream(rs::text_round({"Second."})));
        ask(QStringLiteral("And now?"));
        wait_for_questions_to_end();
        const Json first = json::loads(model_server().requests().at(0).body);
        const Json second = json::loads(model_server().requests().at(1).body);
        const std::string heard_first = "[Live Transcript]\\nThem: Welcome\\nYou: Thanks \\\"all\\\"";
        QCOMPARE(json::dumps(first["input"]), "[{\"role\": \"user\", \"content\": \"" + heard_first +
                                                  "\"}, "
                                                  "{\"role\": \"user\", \"content\": \"Who spoke?\"}]");
        QCOMPARE(json::dumps(second["input"]), "[{\"role\": \"user\", \"content\": \"" + heard_first +
                                                   "\\nThem: Next item\\nYou: Half a\"}, "
                                                   "{\"role\": \"user\", \"content\": \"Who spoke?\"}, {\"role\": "
                                                   "\"assistant\", \"content\": \"First.\"}, "
                                                   "{\"role\": \"user\", \"content\": \"And now?\"}]");
        view()._stop_recording();
    }

    // ---- export and rating ----

    void the_rating_row_shows_only_when_the_user_opted_in_data() {
        QTest::addColumn<int>("choice");  // -1 never asked, 0 no, 1 yes
        QTest::addColumn<int>("rating_rows");
        QTest::newRow("never asked") << -1 << 0;
        QTest::newRow("said no") << 0 << 0;
        QTest::newRow("said yes") << 1 << 1;
    }
    void the_rating_row_shows_only_when_the_user_opted_in() {
        QFETCH(int, choice);
        QFETCH(int, rating_rows);
        store_feedback_choice(choice < 0 ? std::nullopt : std::optional(choice == 1));
        store_brain("Brain");
        open_view();
        view()._start_recording();
        view()._stop_recording();
        const std::vector<QWidget*> shown = view().chat_feed()->items();
        QCOMPARE(count_rows<ExportItem>(*view().chat_feed()), 1);
        QCOMPARE(count_rows<FeedbackItem>(*view().chat_feed()), rating_rows);
        QVERIFY(qobject_cast<ExportItem*>(shown.at(shown.size() - 1 - rating_rows)));
    }

    void the_export_row_writes_the_session_and_reports_a_failed_write() {
        store_brain("Brain");
        open_view();
        testing::ScopedDialogs dialogs;
        view()._start_recording();
        const std::string recorded = session_id();
        // A line as the audio service hands it over: already stored.
        const TranscriptEntry line{.session_id = recorded, .speaker = SpeakerType::USER, .text = "Grüße"};
        database::TranscriptEntryRepository(*app().db).create(line);
        view()._on_transcript(line, true);
        view()._stop_recording();
        ExportItem* export_row = nullptr;
        for (QWidget* row : view().chat_feed()->items()) {
            if (auto* found = qobject_cast<ExportItem*>(row)) export_row = found;
        }
        QVERIFY(export_row);

        // Cancelled: nothing written.
        dialogs->cancel();
        export_row->export_button()->click();
        QCOMPARE(dialogs->calls.size(), std::size_t(1));
        QCOMPARE(dialogs->calls[0].caption, QStringLiteral("Export Session"));
        QCOMPARE(dialogs->calls[0].proposed, QStringLiteral("session-export.md"));
        QCOMPARE(dialogs->calls[0].filter, QStringLiteral("Markdown Files (*.md)"));
        QCOMPARE(dialogs->calls[0].parent, &view());

        const fs::path written = app_->home().path() / "export.md";
        dialogs->answer(QString::fromStdString(written.string()));
        export_row->export_button()->click();
        QCOMPARE(testing::read_file(written), build_export_markdown(recorded, *app().db));
        QVERIFY(testing::read_file(written).find("**You:** Grüße") != std::string::npos);
        QVERIFY(feed_status_lines(*view().chat_feed()).empty());

        // A disk too full for the new file: the old one stays, the feed says why.
        const fs::path kept = app_->home().path() / "kept.md";
        testing::write_file(kept, "old");
        dialogs->answer(QString::fromStdString(kept.string()));
        {
            testing::FileSizeLimit full_disk(8);
            export_row->export_button()->click();
        }
        QCOMPARE(QString::fromStdString(testing::read_file(kept)), QStringLiteral("old"));
        const QStringList status = feed_status_lines(*view().chat_feed());
        QCOMPARE(status.size(), 1);
        // With the system's own reason, not "Unknown error".
        QCOMPARE(status[0], "Export failed: Cannot write the export " + QString::fromStdString(kept.string()) + ": " +
                                QString::fromLocal8Bit(std::strerror(EFBIG)));
    }

    // The rating is stored before its packet goes out; the packet goes to
    // the feedback address with the maker's key, once.
    void a_rating_is_stored_then_posted_once() {
        HttpTestServer feedback;
        qputenv("QUILLORA_FEEDBACK_URL", QByteArray::fromStdString(feedback.url("/api/feedback")));
        store_feedback_choice(true);
        store_brain("Brain");
        open_view();
        view()._start_recording();
        const std::string recorded = session_id();
        view()._stop_recording();
        FeedbackItem* rating_row = nullptr;
        for (QWidget* row : view().chat_feed()->items()) {
            if (auto* found = qobject_cast<FeedbackItem*>(row)) rating_row = found;
        }
        QVERIFY(rating_row);

        feedback.add(ScriptedResponse{.status = 200, .stall_head = true});
        std::atomic<bool> stored_first = false;
        std::thread watcher([&] {
            if (feedback.wait_for_requests(1)) {
                database::SessionRepository sessions(*app().db);
                stored_first = sessions.get(recorded)->rating == std::optional<std::int64_t>(-1);
            }
            feedback.release_stalls();
        });
        rating_row->thumbs_down_button()->click();
        watcher.join();
        QVERIFY(stored_first);
        const std::vector<testing::RecordedRequest> posted = feedback.requests();
        QCOMPARE(posted.size(), std::size_t(1));
        QCOMPARE(posted[0].method, std::string("POST"));
        QCOMPARE(posted[0].target, std::string("/api/feedback"));
        QCOMPARE(posted[0].header("X-API-Key"), std::optional<std::string>(MAKER_KEY.toStdString()));
        const Json packet = json::loads(posted[0].body);
        QCOMPARE(packet["rating"].get<int>(), -1);
        qunsetenv("QUILLORA_FEEDBACK_URL");
    }

    // A post that cannot be made is dropped: no crash report, the rating
    // stays stored, and the page is held for at most the time-out.
    void a_failed_post_is_dropped_data() {
        QTest::addColumn<QString>("server");
        QTest::newRow("never answers") << "silent";
        QTest::newRow("error status") << "error";
        QTest::newRow("nothing listens") << "closed";
    }
    void a_failed_post_is_dropped() {
        QFETCH(QString, server);
        HttpTestServer feedback;
        if (server == "silent") feedback.add(ScriptedResponse{.stall_head = true});
        if (server == "error") feedback.add(ScriptedResponse{.status = 503});
        const std::string url = server == "closed"
                                    ? "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/api/feedback"
                                    : feedback.url("/api/feedback");
        qputenv("QUILLORA_FEEDBACK_URL", QByteArray::fromStdString(url));
        std::vector<std::string> reported;
        const FailureHandler previous =
            set_failure_handler([&](std::exception_ptr failure) { reported.push_back(describe_failure(failure)); });
        store_brain("Brain");
        open_view();
        view()._start_recording();
        const std::string recorded = session_id();
        view()._stop_recording();

        QElapsedTimer timer;
        timer.start();
        view()._submit_feedback(recorded, 1);
        const qint64 held = timer.elapsed();
        feedback.release_stalls();
        set_failure_handler(previous);
        qunsetenv("QUILLORA_FEEDBACK_URL");
        QVERIFY(reported.empty());
        QCOMPARE(stored_session(recorded).rating, std::optional<std::int64_t>(1));
        const qint64 bound = std::chrono::duration_cast<std::chrono::milliseconds>(FEEDBACK_TIMEOUT).count();
        QVERIFY2(held < bound + 2000, qPrintable(QString::number(held)));
        if (server == "silent") QVERIFY(held >= bound - 500);
    }
};

QTEST_MAIN(TestLiveView)
#include "test_live_view.moc"
