#include "ui/widgets/audit_view.h"

#include "core/json.h"
#include "core/worker_thread.h"
#include "services/database/ai_response_repository.h"
#include "services/database/execution_step_repository.h"
#include "services/database/interaction_repository.h"
#include "services/database/session_repository.h"
#include "services/database/tool_call_repository.h"
#include "services/question/tools.h"
#include "support/audit_fixtures.h"
#include "support/screenshots.h"
#include "support/temp_database.h"
#include "ui/styles/audit_style.h"
#include "ui/widgets/audit_card.h"
#include "ui/widgets/audit_rows.h"
#include "ui/widgets/audit_trail.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>

using namespace quillora;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::seed_feed_row;
using testing::seed_question;
using testing::TempDatabase;
namespace names = quillora::audit_names;

namespace {

Timestamp at(int hour, int minute, int second) { return make_timestamp(2025, 3, 5, hour, minute, second); }

struct Store {
    TempDatabase temp;
    std::string session_id = database::SessionRepository(temp.db()).create(Session{.name = "Stand-up"}).id;

    // As the program does before it closes its database: the windows' reading
    // threads, left to end by themselves, have ended.
    ~Store() {
        while (!WorkerThread::stop_running_workers(std::chrono::seconds(10))) {}
    }

    database::Database& db() { return temp.db(); }
    ChatFeedItem row(FeedItemType type, const std::string& content, Timestamp created_at) {
        return seed_feed_row(db(), session_id, type, content, created_at);
    }
    Interaction interaction(Interaction made) {
        made.session_id = session_id;
        return database::InteractionRepository(db()).create(made);
    }
    std::unique_ptr<AuditWindow> window() {
        auto opened = std::make_unique<AuditWindow>(session_id, db());
        opened->show();
        finish(*opened);
        return opened;
    }
    static void finish(AuditWindow& window) {
        QVERIFY(QTest::qWaitFor([&] { return window.is_timeline_complete(); }, 20000));
        QApplication::processEvents();
    }
    std::string copied() { return session_audit_text(read_session_audit(session_id, db())); }
};

// What each row of the timeline shows: "feed <content>" or "card <question>".
QStringList timeline(const AuditWindow& window) {
    QStringList rows;
    for (QWidget* row : window.timeline_rows()) {
        if (auto* card = qobject_cast<AuditInteractionGroup*>(row)) {
            rows << "card " + card->findChild<QLabel*>(QLatin1String(names::CARD_QUESTION))->text();
        } else if (qobject_cast<AuditFeedItem*>(row)) {
            const QLabel* time = row->findChild<QLabel*>(QLatin1String(names::TIME));
            QString content;
            for (const QLabel* label : row->findChildren<QLabel*>()) {
                if (label != time && label->objectName().startsWith("auditFeed")) content = label->text();
            }
            rows << "feed " + content;
        } else if (auto* label = qobject_cast<QLabel*>(row)) {
            rows << "note " + label->text();
        }
    }
    return rows;
}

// The copy is read and written on a worker thread: the clipboard holds it
// once the window's copy has ended.
void wait_for_copy(const AuditWindow& window) {
    QVERIFY(QTest::qWaitFor([&] { return !window.is_copying(); }, 20000));
}

QString clipboard_after_copy(AuditWindow& window) {
    QGuiApplication::clipboard()->setText(QStringLiteral("what was there before"));
    QTest::mouseClick(window.copy_button(), Qt::LeftButton);
    wait_for_copy(window);
    return QGuiApplication::clipboard()->text();
}

Json parsed(const char* text) { return json::loads(text); }

// Every block of the copied text: feed rows of each kind (times running
// against their positions), a question with all it was sent, steps of each
// status, a search and a file read, the response with its files; then a
// question without response.
void store_every_block(Store& store) {
    store.row(FeedItemType::TRANSCRIPT, "You: Shall we start with the budget?", at(14, 0, 1));
    store.row(FeedItemType::TRANSCRIPT, "Other: Yes, it grew.", at(14, 0, 3));
    store.row(FeedItemType::QUESTION, "How much did it grow?", at(14, 0, 5));
    store.row(FeedItemType::ANSWER, "By **4%**.\nMostly hiring.", at(14, 0, 9));
    store.row(FeedItemType::STATUS, "Thinking...", at(14, 0, 6));

    Interaction asked =
        store.interaction(Interaction{.query_text = "How much did it grow?", .created_at = at(14, 0, 5)});
    asked.system_prompt = "You are Quillora.\nBe brief.";
    asked.tools = std::vector<Json>{web_search_tool(), code_interpreter_tool(), SEARCH_FILES_SCHEMA,
                                    parsed(R"({"strict": true})")};
    asked.messages = std::vector<Json>{
        parsed(R"({"role": "user", "content": "Transcript:\nOther: Yes, it grew."})"),
        parsed(
            R"({"role": "user", "content": [{"type": "input_text", "text": "How much? \u00e9"}, {"type": "input_image", "detail": {}}]})"),
        parsed(R"({"content": "no role"})"), parsed(R"({"role": "assistant"})")};
    database::InteractionRepository(store.db()).update(asked);

    database::ExecutionStepRepository steps(store.db());
    const auto step = [&](StepType type, StepStatus status, int start_ms, std::optional<int> took_ms,
                          std::optional<std::string> details) {
        ExecutionStep made{.interaction_id = asked.id,
                           .step_type = type,
                           .status = status,
                           .details = std::move(details),
                           .started_at = at(14, 0, 5) + milliseconds(start_ms)};
        if (took_ms) made.completed_at = made.started_at + milliseconds(*took_ms);
        steps.create(made);
    };
    step(StepType::LISTENING, StepStatus::COMPLETED, 0, 5, std::nullopt);
    step(StepType::SEARCHING_FILES, StepStatus::COMPLETED, 10, 2360,
         R"({"query": "budget", "matched_files": ["report.md"]})");
    step(StepType::READING_FILE, StepStatus::IN_PROGRESS, 2400, std::nullopt, R"({"query": "", "matched_files": []})");
    step(StepType::GENERATING, StepStatus::FAILED, 2500, std::nullopt, std::nullopt);

    database::ToolCallRepository calls(store.db());
    calls.create(ToolCallRecord{
        .interaction_id = asked.id,
        .tool_name = "search_files",
        .arguments = parsed(R"({"query": "budget \u00e9"})"),
        .result =
            R"([{"source": "Research", "filepath": "/r/report.md", "text": "Budget up 4%", "relevance": 0.912, "location": {"page": 2}}])",
        .duration_ms = 120,
        .created_at = at(14, 0, 7)});
    calls.create(ToolCallRecord{.interaction_id = asked.id,
                                .tool_name = "read_file",
                                .arguments = parsed(R"({"path": "/r/notes.md"})"),
                                .result = "Line one\nLine two",
                                .duration_ms = 7,
                                .created_at = at(14, 0, 8)});
    database::AIResponseRepository(store.db())
        .create(AIResponse{
            .interaction_id = asked.id,
            .text = "By **4%**.\nMostly hiring.",
            .file_references =
                {FileReference{.filepath = "/r/report.md", .display_name = "report.md", .relevance_score = 0.91234},
                 FileReference{.filepath = "/r/notes.md", .display_name = "notes.md", .relevance_score = 0.5}},
            .model_used = "gpt-5-chat-latest",
            .tokens_input = 2400,
            .tokens_output = 180,
            .latency_ms = 3100});

    const Interaction later = store.interaction(
        Interaction{.query_text = "And hiring?", .messages = std::vector<Json>{}, .created_at = at(14, 2, 0)});
    steps.create(
        ExecutionStep{.interaction_id = later.id, .step_type = StepType::GENERATING, .started_at = at(14, 2, 0)});
}

const char* const EVERY_BLOCK_TEXT =
    "[transcript] 14:00:01\n"
    "You: Shall we start with the budget?\n"
    "\n"
    "[transcript] 14:00:03\n"
    "Other: Yes, it grew.\n"
    "\n"
    "[question] 14:00:05\n"
    "How much did it grow?\n"
    "\n"
    "[answer] 14:00:09\n"
    "By **4%**.\n"
    "Mostly hiring.\n"
    "\n"
    "[status] 14:00:06\n"
    "Thinking...\n"
    "\n"
    "--- Interaction: How much did it grow? ---\n"
    "Time: 14:00:05\n"
    "\n"
    "=== System Prompt ===\n"
    "You are Quillora.\n"
    "Be brief.\n"
    "\n"
    "=== Tools ===\n"
    "  web_search\n"
    "  code_interpreter\n"
    "  search_files\n"
    "  \n"
    "\n"
    "=== Messages ===\n"
    "[user]\n"
    "Transcript:\n"
    "Other: Yes, it grew.\n"
    "\n"
    "[user]\n"
    "[\n"
    "  {\n"
    "    \"type\": \"input_text\",\n"
    "    \"text\": \"How much? \\u00e9\"\n"
    "  },\n"
    "  {\n"
    "    \"type\": \"input_image\",\n"
    "    \"detail\": {}\n"
    "  }\n"
    "]\n"
    "\n"
    "[unknown]\n"
    "no role\n"
    "\n"
    "[assistant]\n"
    "\n"
    "\n"
    "=== Steps ===\n"
    "  listening (0.0s)\n"
    "  searching_files (2.4s)\n"
    "    {\"query\": \"budget\", \"matched_files\": [\"report.md\"]}\n"
    "  reading_file\n"
    "    {\"query\": \"\", \"matched_files\": []}\n"
    "  generating\n"
    "\n"
    "=== Tool Calls ===\n"
    "  search_files (120ms)\n"
    "    Args: {\"query\": \"budget \\u00e9\"}\n"
    "    Result: [{\"source\": \"Research\", \"filepath\": \"/r/report.md\", \"text\": \"Budget up 4%\", "
    "\"relevance\": 0.912, \"location\": {\"page\": 2}}]\n"
    "\n"
    "  read_file (7ms)\n"
    "    Args: {\"path\": \"/r/notes.md\"}\n"
    "    Result: Line one\n"
    "Line two\n"
    "\n"
    "=== Response ===\n"
    "By **4%**.\n"
    "Mostly hiring.\n"
    "Model: gpt-5-chat-latest | Tokens: 2400in/180out | 3100ms\n"
    "File refs:\n"
    "  report.md -> /r/report.md (score=0.912)\n"
    "  notes.md -> /r/notes.md (score=0.500)\n"
    "\n"
    "--- Interaction: And hiring? ---\n"
    "Time: 14:02:00\n"
    "\n"
    "=== Steps ===\n"
    "  generating\n";

}  // namespace

class TestAuditView : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY2(QGuiApplication::platformName() == "xcb", "runs under Xvfb, for the real clipboard");
    }

    void the_window_is_a_fixed_top_level_window() {
        Store store;
        QWidget owner;
        AuditWindow window(store.session_id, store.db(), &owner);
        QVERIFY(window.isWindow());
        QCOMPARE(window.windowFlags() & Qt::WindowType_Mask, Qt::Window);
        QCOMPARE(window.windowTitle(), QStringLiteral("Session Details"));
        QCOMPARE(window.minimumSize(), QSize(600, 700));
        QCOMPARE(window.maximumSize(), QSize(600, 700));
        QCOMPARE(window.copy_button()->toolTip(), QStringLiteral("Copy full session data"));
        QCOMPARE(window.copy_button()->objectName(), QStringLiteral("iconBtn"));
        QCOMPARE(window.close_button()->toolTip(), QString());
    }

    void the_close_button_closes_the_window() {
        Store store;
        const auto window = store.window();
        QVERIFY(window->isVisible());
        QTest::mouseClick(window->close_button(), Qt::LeftButton);
        QVERIFY(!window->isVisible());
    }

    void an_empty_session_says_so_and_copies_the_empty_text() {
        Store store;
        const auto window = store.window();
        QCOMPARE(timeline(*window), QStringList{"note No events in this session yet"});
        QCOMPARE(clipboard_after_copy(*window), QString());
    }

    void feed_rows_alone_give_one_row_each_and_only_the_feed_block() {
        Store store;
        store.row(FeedItemType::TRANSCRIPT, "You: hello", at(9, 0, 0));
        store.row(FeedItemType::QUESTION, "What now?", at(9, 0, 2));
        const auto window = store.window();
        QCOMPARE(timeline(*window), (QStringList{"feed You: hello", "feed What now?"}));
        QCOMPARE(clipboard_after_copy(*window), QStringLiteral("[transcript] 09:00:00\nYou: hello\n\n"
                                                               "[question] 09:00:02\nWhat now?\n"));
    }

    void the_timeline_merges_by_time_and_keeps_the_gathered_order_of_equal_times() {
        Store store;
        store_every_block(store);
        const auto window = store.window();
        QCOMPARE(timeline(*window),
                 (QStringList{"feed You: Shall we start with the budget?", "feed Other: Yes, it grew.",
                              "feed How much did it grow?",  // the same time as its card: first
                              "card How much did it grow?",
                              "feed ",  // the status row, by time before the answer
                              "feed By **4%**.\nMostly hiring.", "card And hiring?"}));
    }

    void the_copy_text_holds_every_block() {
        Store store;
        store_every_block(store);
        const auto window = store.window();
        QCOMPARE(clipboard_after_copy(*window), QString::fromUtf8(EVERY_BLOCK_TEXT));
        QCOMPARE(store.copied(), std::string(EVERY_BLOCK_TEXT));
    }

    void a_question_asked_after_opening_is_copied_but_not_shown() {
        Store store;
        store.row(FeedItemType::TRANSCRIPT, "You: hello", at(9, 0, 0));
        const auto window = store.window();
        const QStringList before = timeline(*window);

        seed_question(store.db(), store.session_id,
                      {.query_text = "Asked later", .asked_at = at(9, 5, 0), .tool_calls = 1});
        QApplication::processEvents();

        QCOMPARE(timeline(*window), before);
        const QString copied = clipboard_after_copy(*window);
        QVERIFY(copied.contains(QStringLiteral("--- Interaction: Asked later ---\nTime: 09:05:00\n")));
        QVERIFY(copied.contains(QStringLiteral("=== Response ===")));
    }

    void a_long_session_fills_in_completely_in_time_order() {
        Store store;
        constexpr int LINES = 230;
        for (int i = 0; i < LINES; ++i) {
            store.row(FeedItemType::TRANSCRIPT, "Other: line " + std::to_string(i), at(10, 0, 0) + seconds(LINES - i));
        }
        seed_question(store.db(), store.session_id,
                      {.query_text = "In the middle", .asked_at = at(10, 0, 0) + seconds(100)});
        auto window = std::make_unique<AuditWindow>(store.session_id, store.db());
        window->show();
        // The window shows before it has read anything: the rows come as they are read.
        QVERIFY(!window->is_timeline_complete());
        QVERIFY(window->timeline_rows().empty());
        Store::finish(*window);

        const QStringList rows = timeline(*window);
        QCOMPARE(rows.size(), LINES + 1);
        // Stored newest first by position, shown oldest first by time.
        QCOMPARE(rows.front(), QStringLiteral("feed Other: line 229"));
        QCOMPARE(rows.back(), QStringLiteral("feed Other: line 0"));
        QCOMPARE(rows.indexOf("card In the middle"), 100);  // after the 100 lines of its first 100 seconds
    }

    // A long timeline lays out only what the view comes near; scrolling
    // through it, every row the view passes is shown, in the window's width,
    // and rows measured above the view never move what it shows.
    void scrolling_shows_every_row_it_passes_and_keeps_the_view_in_place() {
        Store store;
        constexpr int LINES = 600;
        for (int i = 0; i < LINES; ++i) {
            // Lines of one to four wrapped lines, so estimated heights miss.
            store.row(FeedItemType::TRANSCRIPT,
                      "Other: line " + std::to_string(i) + " " + std::string(60 * (i % 4), 'w') + " end",
                      at(10, 0, 0) + seconds(2 * i));
            if (i % 50 == 25) {
                seed_question(
                    store.db(), store.session_id,
                    {.query_text = "Question " + std::to_string(i), .asked_at = at(10, 0, 0) + seconds(2 * i + 1)});
            }
        }
        const auto window = store.window();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QScrollBar* bar = window->findChild<QScrollArea*>()->verticalScrollBar();
        const QWidget* viewport = window->findChild<QScrollArea*>()->viewport();
        // The row at the top of the view and where it stands in the viewport.
        const auto top_row = [&]() -> std::pair<QWidget*, int> {
            for (QWidget* row : window->timeline_rows()) {
                if (!row->isVisible()) continue;
                const int y = row->mapTo(viewport, QPoint(0, 0)).y();
                if (y + row->height() > 0) return {row, y};
            }
            return {nullptr, 0};
        };
        const auto rows_in_view_are_shown = [&] {
            for (QWidget* row : window->timeline_rows()) {
                const QRect place(row->mapTo(viewport, QPoint(0, 0)), row->size());
                if (place.intersects(viewport->rect()) && (!row->isVisible() || row->width() > viewport->width())) {
                    return false;
                }
            }
            return true;
        };

        bar->setValue(bar->maximum());
        QTRY_VERIFY(top_row().first && rows_in_view_are_shown());
        int steps = 0;
        while (bar->value() > 0) {
            const auto [row, y] = top_row();
            QVERIFY(row);
            const int step = std::min(bar->value(), 150);
            bar->setValue(bar->value() - step);
            // What was at the top moves down by the step, however the rows
            // above it turn out.
            QTRY_COMPARE(row->mapTo(viewport, QPoint(0, 0)).y(), y + step);
            QTRY_VERIFY(rows_in_view_are_shown());
            QVERIFY(++steps < 10000);
        }
        QCOMPARE(timeline(*window).front(), QStringLiteral("feed Other: line 0  end"));
    }

    void no_row_however_wide_widens_the_timeline() {
        Store store;
        store.row(FeedItemType::TRANSCRIPT, "Other: " + std::string(3000, 'w'), at(9, 0, 0));
        store.row(FeedItemType::QUESTION, "A short question that wraps when it must.", at(9, 0, 1));
        const auto window = store.window();
        const QScrollArea* scroll = window->findChild<QScrollArea*>();
        QCOMPARE(scroll->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QVERIFY(scroll->widget()->width() <= scroll->viewport()->width());
        for (QWidget* row : window->timeline_rows()) QVERIFY(row->width() <= scroll->viewport()->width());
    }

    void a_damaged_row_never_keeps_the_window_from_opening() {
        Store store;
        store.row(FeedItemType::TRANSCRIPT, "You: kept", at(9, 0, 0));
        const Interaction damaged = store.interaction(Interaction{.query_text = "Damaged", .created_at = at(9, 0, 1)});
        store.temp.rows("UPDATE interactions SET tools_json = ? WHERE id = ?", {std::string("[not json"), damaged.id});

        const auto window = store.window();
        QCOMPARE(timeline(*window), (QStringList{"feed You: kept", QStringLiteral("note ") + UNREADABLE_RECORDS_TEXT}));
        QCOMPARE(clipboard_after_copy(*window),
                 QStringLiteral("[transcript] 09:00:00\nYou: kept\n\n") + QString::fromLatin1(UNREADABLE_RECORDS_TEXT));
    }

    void opening_and_copying_while_questions_are_stored_never_fails() {
        Store store;
        store.row(FeedItemType::TRANSCRIPT, "You: start", at(8, 0, 0));
        constexpr int QUESTIONS = 25;
        std::atomic<bool> done = false;
        std::thread writer([&] {
            for (int i = 0; i < QUESTIONS; ++i) {
                seed_question(
                    store.db(), store.session_id,
                    {.query_text = "Question " + std::to_string(i), .asked_at = at(8, 1, i), .tool_calls = 2});
            }
            done = true;
        });
        int openings = 0;
        while (!done || openings < 3) {
            AuditWindow window(store.session_id, store.db());
            window.show();
            Store::finish(window);
            QTest::mouseClick(window.copy_button(), Qt::LeftButton);
            wait_for_copy(window);
            QVERIFY(
                QGuiApplication::clipboard()->text().startsWith(QStringLiteral("[transcript] 08:00:00\nYou: start")));
            ++openings;
        }
        writer.join();

        AuditWindow last(store.session_id, store.db());
        last.show();
        Store::finish(last);
        QCOMPARE(timeline(last).size(), QUESTIONS + 1);
        QCOMPARE(clipboard_after_copy(last).count(QStringLiteral("--- Interaction: Question ")), QUESTIONS);
    }

    void screenshot_of_a_session_with_an_open_card() {
        Store store;
        store_every_block(store);
        seed_question(
            store.db(), store.session_id,
            {.query_text = "Which files mention the hiring plan?", .asked_at = at(14, 3, 0), .tool_calls = 1});
        const auto window = store.window();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        // The first card with its sections and its tool call's results open.
        auto* card = qobject_cast<AuditInteractionGroup*>(window->timeline_rows().at(3));
        QVERIFY(card);
        for (CollapsibleSection* section : card->findChildren<CollapsibleSection*>()) {
            if (section->title() != QStringLiteral("System Prompt")) {
                QTest::mousePress(section->findChild<QLabel*>(QLatin1String(names::SECTION_TITLE)), Qt::LeftButton);
            }
        }
        QApplication::processEvents();
        window->findChild<QScrollArea*>()->ensureWidgetVisible(card, 0, 0);
        QApplication::processEvents();
        testing::save_screenshot(*window, QStringLiteral("open-card"));
        window->findChild<QScrollArea*>()->verticalScrollBar()->setValue(0);
        QApplication::processEvents();
        testing::save_screenshot(*window, QStringLiteral("timeline"));
    }
};

QTEST_MAIN(TestAuditView)
#include "test_audit_view.moc"
