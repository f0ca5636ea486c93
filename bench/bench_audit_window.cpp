// Opening the audit window and building its copy text for a long session:
// 1,500 transcript lines and 30 questions of five search_files calls each
// (three hits per call), stored as the question pipeline stores them.
//   BM_OpenAuditWindow: from the constructor until the shown window has
//     laid out and painted its first screen (goal: under 1 s);
//   BM_OpenAuditWindow_WholeTimeline: until the last row of the timeline
//     is built and laid out as well;
//   BM_OpenAuditWindow_EverythingUpFront (the baseline): every row and
//     every section's content built before the window shows, as a window
//     without batches and deferred section bodies would;
//   BM_CopyText: reading the session afresh and writing its copy text
//     (goal: under 50 ms).
#include "models/records.h"
#include "services/database/session_repository.h"
#include "support/audit_fixtures.h"
#include "support/temp_database.h"
#include "ui/widgets/audit_rows.h"
#include "ui/widgets/audit_trail.h"
#include "ui/widgets/audit_view.h"

#include <QApplication>
#include <QMouseEvent>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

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

void BM_CopyText(benchmark::State& state) {
    LongSession& long_session = session();
    for (auto _ : state) {
        const std::string text = session_audit_text(read_session_audit(long_session.session_id, long_session.temp.db()));
        benchmark::DoNotOptimize(text.data());
        state.counters["bytes"] = static_cast<double>(text.size());
    }
}

BENCHMARK(BM_OpenAuditWindow_EverythingUpFront)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OpenAuditWindow)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_OpenAuditWindow_WholeTimeline)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CopyText)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
