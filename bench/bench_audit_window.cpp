// Opening the audit window and building its copy text for a long session:
// 1,500 transcript lines and 30 questions of five search_files calls each
// (three hits per call), stored as the question pipeline stores them.
//   BM_OpenAuditWindow: from the constructor until the shown window has
//     read, laid out and painted its first rows (goal: under 1 s);
//   BM_OpenAuditWindow_WholeTimeline: until the last row of the timeline
//     is built and laid out as well;
//   BM_OpenAuditWindow_EverythingUpFront (the baseline): every row and
//     every section's content built before the window shows, as a window
//     without batches and deferred section bodies would (a block shows and
//     lays out its rows only near the view, so this builds them all but
//     lays out only the first screen's);
//   BM_CopyText: reading the session afresh and writing its copy text
//     (goal: under 50 ms).
// A whole day in one session: 2,000 transcript lines with one question, and
// with 500 questions (one every four lines), each question stored as above
// with two search_files calls, while a 2 ms heartbeat timer measures how long
// the event loop is held:
//   BM_ReadSessionAudit (a baseline): reading the whole session's records,
//     which the window once did on the main thread before it showed;
//   BM_DayAuditWindow: from the constructor to the shown window's first
//     paint (shown_ms, goal: 100 ms), then until every row is built
//     (filled_ms, goal with 500 questions: 3 s); worst_stall_ms is the
//     heartbeat's longest wait over both (goal: 50 ms);
//   BM_DayCopyButton: from a click on the copy button until the clipboard
//     holds the text (copy_ms), and the longest wait of the event loop
//     meanwhile (worst_stall_ms, goal: 100 ms); the text is checked against
//     the session's copy text.
#include "core/worker_thread.h"
#include "event_loop_heartbeat.h"
#include "models/records.h"
#include "services/database/interaction_repository.h"
#include "services/database/session_repository.h"
#include "support/audit_fixtures.h"
#include "support/temp_database.h"
#include "ui/widgets/audit_rows.h"
#include "ui/widgets/audit_trail.h"
#include "ui/widgets/audit_view.h"

#include <QApplication>
#include <QClipboard>
#include <QMouseEvent>
#include <QPushButton>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace {

using namespace quillora;
using std::chrono::seconds;

constexpr int TRANSCRIPT_LINES = 1500;
constexpr int QUESTIONS = 30;
constexpr int TOOL_CALLS_PER_QUESTION = 5;

struct LongSession {
    testing::TempDatabase temp;
    std::string session_id;

    LongSession() {
        session_id = database::SessionRepository(temp.db()).create(Session{.name = "Long"}).id;
        const Timestamp start = make_timestamp(2025, 3, 5, 9, 0, 0);
        const int lines_per_question = TRANSCRIPT_LINES / QUESTIONS;
        int line = 0;
        for (int q = 0; q < QUESTIONS; ++q) {
            for (int i = 0; i < lines_per_question; ++i, ++line) {
                const std::string speaker = line % 2 ? "Other: " : "You: ";
                testing::seed_feed_row(temp.db(), session_id, FeedItemType::TRANSCRIPT,
                                       speaker + "Line " + std::to_string(line) +
                                           " of the conversation about the quarterly budget and the hiring plan.",
                                       start + seconds(line * 2));
            }
            const Timestamp asked = start + seconds(line * 2 + 1);
            const std::string question = "Question " + std::to_string(q + 1) + ": what changed in the budget?";
            testing::seed_feed_row(temp.db(), session_id, FeedItemType::QUESTION, question, asked);
            testing::seed_feed_row(temp.db(), session_id, FeedItemType::ANSWER,
                                   "The budget grew by **four percent**, mostly for hiring.", asked);
            testing::seed_question(temp.db(), session_id,
                                   {.query_text = question, .asked_at = asked, .tool_calls = TOOL_CALLS_PER_QUESTION});
        }
    }
};

LongSession& session() {
    static LongSession one;
    return one;
}

void open_every_section(QWidget& window) {
    for (CollapsibleSection* section : window.findChildren<CollapsibleSection*>()) {
        if (section->is_open()) continue;
        QWidget* header = section->findChildren<QFrame*>(Qt::FindDirectChildrenOnly).front();
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(2, 2), QPointF(2, 2), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QApplication::sendEvent(header, &press);
    }
}

enum class Until { first_screen, whole_timeline, everything_up_front };

// The baseline's seconds per opening, measured first in the same run; the
// other openings report their time as a ratio of it.
double baseline_seconds = 0.0;

void finish_timeline(AuditWindow& window) {
    while (!window.is_timeline_complete()) QApplication::processEvents();
}

void open_window(benchmark::State& state, Until until) {
    LongSession& long_session = session();
    const auto started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration paused{};
    for (auto _ : state) {
        auto window = std::make_unique<AuditWindow>(long_session.session_id, long_session.temp.db());
        if (until == Until::everything_up_front) {
            finish_timeline(*window);
            open_every_section(*window);
        }
        window->show();
        QApplication::processEvents();
        // The first screen: the first rows read, built and painted.
        while (window->timeline_rows().empty() && !window->is_timeline_complete()) QApplication::processEvents();
        if (until == Until::whole_timeline) finish_timeline(*window);
        QApplication::processEvents();
        state.counters["rows"] = static_cast<double>(window->timeline_rows().size());
        state.PauseTiming();
        const auto pause_started = std::chrono::steady_clock::now();
        window.reset();
        QApplication::processEvents();
        paused += std::chrono::steady_clock::now() - pause_started;
        state.ResumeTiming();
    }
    const double seconds_per_opening =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started - paused).count() /
        static_cast<double>(state.iterations());
    if (until == Until::everything_up_front) {
        baseline_seconds = seconds_per_opening;
    } else if (baseline_seconds > 0.0) {
        state.counters["x_baseline"] = seconds_per_opening / baseline_seconds;
    }
}

void BM_OpenAuditWindow_EverythingUpFront(benchmark::State& state) { open_window(state, Until::everything_up_front); }
void BM_OpenAuditWindow(benchmark::State& state) { open_window(state, Until::first_screen); }
void BM_OpenAuditWindow_WholeTimeline(benchmark::State& state) { open_window(state, Until::whole_timeline); }

// 2,000 lines with `questions` questions spread evenly among them, each
// asked after its share of lines and answered at once. Each question's
// messages hold what the question pipeline sends: the whole transcript so
// far, then every earlier question and answer, then the question; its
// transcript snapshot holds the ids of those lines. So the stored records
// grow with the square of the session's length, as they do in the program.
struct DaySession {
    static constexpr const char* ANSWER = "The budget grew by **four percent**, mostly for hiring.";

    testing::TempDatabase temp;
    std::string session_id;

    DaySession(int lines, int questions) {
        session_id = database::SessionRepository(temp.db()).create(Session{.name = "Day"}).id;
        const Timestamp start = make_timestamp(2025, 3, 5, 8, 0, 0);
        const int lines_per_question = lines / questions;
        std::string transcript;
        std::vector<std::string> line_ids;
        std::vector<Json> earlier_questions;  // the question and answer messages so far
        for (int line = 0; line < lines; ++line) {
            const std::string text = std::string(line % 2 ? "Other: " : "You: ") + "Line " + std::to_string(line) +
                                     " of the conversation about the quarterly budget and the hiring plan.";
            line_ids.push_back(testing::seed_feed_row(temp.db(), session_id, FeedItemType::TRANSCRIPT, text,
                                                      start + seconds(line * 10))
                                   .id);
            transcript += (transcript.empty() ? "" : "\n") + text;
            if ((line + 1) % lines_per_question != 0 || earlier_questions.size() == 2 * std::size_t(questions))
                continue;
            const Timestamp at = start + seconds(line * 10 + 5);
            const std::string question =
                "Question " + std::to_string(earlier_questions.size() / 2 + 1) + ": what changed in the budget?";
            testing::seed_feed_row(temp.db(), session_id, FeedItemType::QUESTION, question, at);
            testing::seed_feed_row(temp.db(), session_id, FeedItemType::ANSWER, ANSWER, at);
            Interaction asked =
                testing::seed_question(temp.db(), session_id, {.query_text = question, .asked_at = at}).interaction;
            asked.transcript_snapshot = line_ids;
            std::vector<Json> messages{message("user", "Transcript of the conversation so far:\n" + transcript)};
            messages.insert(messages.end(), earlier_questions.begin(), earlier_questions.end());
            messages.push_back(message("user", question));
            asked.messages = std::move(messages);
            database::InteractionRepository(temp.db()).update(asked);
            earlier_questions.push_back(message("user", question));
            earlier_questions.push_back(message("assistant", ANSWER));
        }
    }

    static Json message(const char* role, const std::string& content) {
        Json made = Json::object();
        made["role"] = role;
        made["content"] = content;
        return made;
    }
};

DaySession& day_session(int questions) {
    static std::map<int, std::unique_ptr<DaySession>> made;
    std::unique_ptr<DaySession>& one = made[questions];
    if (!one) one = std::make_unique<DaySession>(2000, questions);
    return *one;
}

void BM_ReadSessionAudit(benchmark::State& state) {
    DaySession& day = day_session(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const SessionAudit audit = read_session_audit(day.session_id, day.temp.db());
        benchmark::DoNotOptimize(audit.feed_items.data());
        state.counters["records"] = static_cast<double>(audit.feed_items.size() + audit.interactions.size());
    }
}

void BM_DayAuditWindow(benchmark::State& state) {
    DaySession& day = day_session(static_cast<int>(state.range(0)));
    std::vector<double> shown, filled, stalls;
    for (auto _ : state) {
        bench::Heartbeat heartbeat;
        QApplication::processEvents();
        const auto started = bench::Clock::now();
        auto window = std::make_unique<AuditWindow>(day.session_id, day.temp.db());
        window->show();
        QApplication::processEvents();
        shown.push_back(bench::ms_since(started));
        while (!window->is_timeline_complete()) QApplication::processEvents();
        QApplication::processEvents();
        filled.push_back(bench::ms_since(started));
        heartbeat.stop();
        stalls.push_back(heartbeat.worst());
        state.counters["rows"] = static_cast<double>(window->timeline_rows().size());
        state.PauseTiming();
        window.reset();
        QApplication::processEvents();
        state.ResumeTiming();
    }
    const auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    state.counters["shown_ms"] = median(shown);
    state.counters["filled_ms"] = median(filled);
    state.counters["worst_stall_ms"] = *std::max_element(stalls.begin(), stalls.end());
}

void BM_DayCopyButton(benchmark::State& state) {
    DaySession& day = day_session(static_cast<int>(state.range(0)));
    const QString expected =
        QString::fromStdString(session_audit_text(read_session_audit(day.session_id, day.temp.db())));
    auto window = std::make_unique<AuditWindow>(day.session_id, day.temp.db());
    window->show();
    while (!window->is_timeline_complete()) QApplication::processEvents();
    QClipboard* clipboard = QGuiApplication::clipboard();
    std::vector<double> copies, stalls;
    for (auto _ : state) {
        clipboard->setText(QStringLiteral("before the click"));
        QApplication::processEvents();
        bool copied = false;
        const QMetaObject::Connection watch =
            QObject::connect(clipboard, &QClipboard::dataChanged, [&] { copied = true; });
        bench::Heartbeat heartbeat;
        QApplication::processEvents();
        const auto started = bench::Clock::now();
        window->copy_button()->click();
        while (!copied) QApplication::processEvents();
        copies.push_back(bench::ms_since(started));
        QApplication::processEvents();
        heartbeat.stop();
        stalls.push_back(heartbeat.worst());
        QObject::disconnect(watch);
        if (clipboard->text() != expected) state.SkipWithError("the clipboard does not hold the session's copy text");
    }
    std::sort(copies.begin(), copies.end());
    state.counters["copy_ms"] = copies[copies.size() / 2];
    state.counters["worst_stall_ms"] = *std::max_element(stalls.begin(), stalls.end());
}

void BM_CopyText(benchmark::State& state) {
    LongSession& long_session = session();
    for (auto _ : state) {
        const std::string text =
            session_audit_text(read_session_audit(long_session.session_id, long_session.temp.db()));
        benchmark::DoNotOptimize(text.data());
        state.counters["bytes"] = static_cast<double>(text.size());
    }
}

BENCHMARK(BM_OpenAuditWindow_EverythingUpFront)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OpenAuditWindow)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_OpenAuditWindow_WholeTimeline)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CopyText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadSessionAudit)->Unit(benchmark::kMillisecond)->Arg(1)->Arg(500)->Iterations(3);
BENCHMARK(BM_DayAuditWindow)->Unit(benchmark::kMillisecond)->Arg(1)->Arg(500)->Iterations(3);
BENCHMARK(BM_DayCopyButton)->Unit(benchmark::kMillisecond)->Arg(1)->Arg(500)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The sessions' databases close at exit: no reading thread may be left.
    while (!WorkerThread::stop_running_workers(std::chrono::seconds(10))) {}
    return 0;
}
