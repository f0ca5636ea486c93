// The session history's list of cards for a brain whose past sessions are
// long, under the offscreen platform:
//   BM_HistoryCards: load_brain until its cards are laid out and the old ones
//     destroyed, for 50 recorded sessions of 5,000 transcript lines each (a
//     question and its answer after every 100 lines), the newest sessions
//     of the brain (goal: at most 30 ms);
//   BM_HistoryCards_AfterManyStarts: the same sessions with 1,000 newer idle
//     sessions (no feed rows), as a thousand starts of the program leave
//     them; the counter `cards` says how many sessions are listed;
//   BM_ListStatements_ReadingEveryRow (the baseline, first): the two list
//     statements that read every feed row of the listed sessions (whether
//     each has rows; its number of questions), run on their own;
//   BM_ListStatements: the statements the page runs to list the sessions
//     (those with a feed, before the limit) and count their questions, as a
//     ratio of the baseline.
// Rows are seeded with one statement per session in the shape the feed
// repository stores them, since 255,000 single commits would take minutes.
#include "services/database/chat_feed_item_repository.h"
#include "services/database/session_repository.h"
#include "services/sessions/whisper_service.h"
#include "support/temp_database.h"
#include "ui/widgets/session_history_view.h"
#include "widget_benchmark_main.h"

#include <QApplication>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace quillora;

constexpr char BRAIN[] = "brain-sales";
constexpr int RECORDED_SESSIONS = 50;
constexpr int LINES_PER_SESSION = 5000;
constexpr int LINES_PER_QUESTION = 100;
constexpr int IDLE_SESSIONS = 1000;

// Each session's transcript lines, with a question and its answer after
// every LINES_PER_QUESTION of them, at positions 0, 1, ...
constexpr const char* SEED_FEED =
    "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
    "INSERT INTO chat_feed_items (id, session_id, item_type, content, position, thread_id, created_at) "
    "SELECT ? || '-' || i, ?, "
    "  CASE i % (? + 2) WHEN ? THEN 'question' WHEN ? + 1 THEN 'answer' ELSE 'transcript' END, "
    "  CASE i % 2 WHEN 0 THEN 'You: ' ELSE 'Other: ' END || 'line ' || i || "
    "    ' of the conversation about the quarterly budget and the hiring plan.', "
    "  i, NULL, ? FROM n";

// What the page ran before, with the plans they had before the index by
// session and type: both statements read every feed row of the listed sessions.
constexpr const char* WITH_ITEMS_READING_EVERY_ROW =
    "SELECT DISTINCT session_id FROM chat_feed_items INDEXED BY idx_chat_feed_items_session WHERE session_id IN (";
constexpr const char* COUNTS_READING_EVERY_ROW =
    "SELECT session_id, COUNT(*) FROM chat_feed_items INDEXED BY idx_chat_feed_items_session WHERE session_id IN (";
constexpr const char* COUNTS_TAIL = ") AND item_type = 'question' GROUP BY session_id";

struct History {
    testing::TempDatabase temp;
    std::vector<std::string> recorded_ids;  // newest first
    WhisperTranscriptionService whisper;
    std::unique_ptr<SessionHistoryView> page;

    explicit History(int idle_sessions) {
        const Timestamp start = make_timestamp(2025, 3, 1, 9, 0, 0);
        const int rows = LINES_PER_SESSION + 2 * (LINES_PER_SESSION / LINES_PER_QUESTION);
        database::SessionRepository sessions(temp.db());
        for (int s = 0; s < RECORDED_SESSIONS; ++s) {
            const Timestamp created = start + std::chrono::hours(s);
            const Session made =
                sessions.create(Session{.name = "Call", .current_brain_id = std::string(BRAIN), .created_at = created});
            temp.rows(SEED_FEED, {rows - 1, made.id, made.id, LINES_PER_QUESTION, LINES_PER_QUESTION,
                                  LINES_PER_QUESTION, dt_to_str(created)});
            recorded_ids.insert(recorded_ids.begin(), made.id);
        }
        for (int s = 0; s < idle_sessions; ++s) {
            sessions.create(Session{.name = "Sales",
                                    .current_brain_id = std::string(BRAIN),
                                    .created_at = start + std::chrono::hours(RECORDED_SESSIONS + s)});
        }
        page = std::make_unique<SessionHistoryView>(temp.db(), whisper);
        page->resize(464, 564);
        page->show();
        QApplication::processEvents();
    }
};

History& history(int idle_sessions) {
    static History recorded_only(0);
    static History after_many_starts(IDLE_SESSIONS);
    return idle_sessions == 0 ? recorded_only : after_many_starts;
}

void list_cards(benchmark::State& state, History& shown) {
    for (auto _ : state) {
        shown.page->load_brain(QString::fromLatin1(BRAIN));
        QApplication::processEvents();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    state.counters["cards"] = static_cast<double>(shown.page->cards().size());
}

void BM_HistoryCards(benchmark::State& state) { list_cards(state, history(0)); }
void BM_HistoryCards_AfterManyStarts(benchmark::State& state) { list_cards(state, history(IDLE_SESSIONS)); }

std::string id_list(std::size_t count) {
    std::string places;
    for (std::size_t i = 0; i < count; ++i) places += i == 0 ? "?" : ",?";
    return places;
}

double baseline_seconds = 0.0;

void BM_ListStatements_ReadingEveryRow(benchmark::State& state) {
    History& shown = history(0);
    const std::vector<database::Value> ids(shown.recorded_ids.begin(), shown.recorded_ids.end());
    const std::string places = id_list(ids.size());
    const auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(shown.temp.rows(WITH_ITEMS_READING_EVERY_ROW + places + ")", ids).size());
        benchmark::DoNotOptimize(shown.temp.rows(COUNTS_READING_EVERY_ROW + places + COUNTS_TAIL, ids).size());
    }
    baseline_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() /
                       static_cast<double>(state.iterations());
}

// The page's own reads: the brain's newest sessions with a feed, then their question counts.
void BM_ListStatements(benchmark::State& state) {
    History& shown = history(0);
    database::SessionRepository sessions(shown.temp.db());
    database::ChatFeedItemRepository feed(shown.temp.db());
    const auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::vector<std::string> ids;
        for (const Session& session : sessions.get_recent_with_feed_for_brain(std::string(BRAIN), std::nullopt,
                                                                              SessionHistoryView::LIST_LIMIT)) {
            ids.push_back(session.id);
        }
        benchmark::DoNotOptimize(feed.get_question_counts(ids).size());
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() /
                           static_cast<double>(state.iterations());
    if (baseline_seconds > 0.0) state.counters["x_baseline"] = seconds / baseline_seconds;
}

BENCHMARK(BM_ListStatements_ReadingEveryRow)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ListStatements)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_HistoryCards)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_HistoryCards_AfterManyStarts)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) { return quillora::bench::run_widget_benchmarks(argc, argv); }
