// The live page under the offscreen platform, on the real controller (a
// fresh HOME and database, the loopback model server of the test fixtures):
// - a final transcript line, from the audio service storing it to its row
//   painted in the feed, with 500 and 2,000 rows already shown (goal: one
//   frame, 16 ms); the counter store_ms is the part spent storing the line
//   and its feed row;
// - the first answer delta of a question to the first paint of its answer
//   (goal: the 50 ms render throttle plus one frame);
// - a one-hour session in 15 seconds: 1,500 final lines with two partial
//   lines before each, and 30 questions answered by real question threads
//   streaming from the loopback server, while a heartbeat timer measures the
//   longest the event loop was held (goal: under 50 ms).
// - a whole day's session, side by side at 100, 1,000, 10,000 and 50,000
//   lines with a question every 100 lines: the page's memory per line
//   (goal 6 KB beyond the stored text), one more line stored, shown and
//   painted (goal at most 1.5 times the same at 100 lines), a change of the
//   page's width (its longest stall, goal 100 ms, and the time until the
//   rows in view stand right), a question's time on the main thread before
//   its thread starts (goal 10 ms), and the main thread's share of a core
//   while a recording runs with a session of as many rows opened earlier in
//   the history and hidden in the same window (goal 3 % at 10,000 lines).
// The questions read the API key from the Secret Service, and a recording
// needs a sound server: run it inside the test services of scripts/test (a
// D-Bus session with gnome-keyring, PulseAudio).
#include "core/worker_thread.h"
#include "event_loop_heartbeat.h"
#include "memory_use.h"
#include "services/database/brain_repository.h"
#include "services/database/chat_feed_item_repository.h"
#include "services/database/transcript_entry_repository.h"
#include "services/secrets.h"
#include "support/feed_inspection.h"
#include "support/responses_stream.h"
#include "support/test_app.h"
#include "ui/widgets/chat_feed.h"
#include "ui/widgets/live_view.h"
#include "widget_benchmark_main.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QWidgetItem>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace {

using namespace quillora;
namespace rs = quillora::testing::responses;
using bench::Clock;
using bench::Heartbeat;
using bench::ms_since;
using testing::settle;

constexpr int PANEL_WIDTH = 480;
constexpr int PANEL_HEIGHT = 580;

// A line of about the length recognisers give, alternating speakers.
TranscriptEntry line(const std::string& session_id, int number) {
    return TranscriptEntry{
        .session_id = session_id,
        .speaker = number % 2 ? SpeakerType::USER : SpeakerType::OTHER,
        .text = "line " + std::to_string(number) + " of the call, about the quarterly numbers and the hiring plan"};
}

// The live page of a controller on a fresh HOME, with one brain, in the panel's size.
struct LivePage {
    testing::TestApp app;
    std::unique_ptr<LiveView> view;
    std::unique_ptr<database::TranscriptEntryRepository> lines;

    LivePage() {
        database::BrainRepository(*app->db).create(Brain{.name = "Bench"});
        view = std::make_unique<LiveView>(app.app());
        view->resize(PANEL_WIDTH, PANEL_HEIGHT);
        view->show();
        lines = std::make_unique<database::TranscriptEntryRepository>(*app->db);
        settle();
    }
    ~LivePage() {
        view.reset();
        while (!WorkerThread::stop_running_workers(std::chrono::seconds(2))) {}
    }
    std::string session_id() const { return view->current_session()->id; }

    // A recogniser's result as the audio service hands it over: a final line
    // is stored first, then the page gets it.
    void hear(int number, bool is_final) {
        const TranscriptEntry entry = line(session_id(), number);
        if (is_final) lines->create(entry);
        view->_on_transcript(entry, is_final);
    }
    void paint() { view->chat_feed()->scroll_area()->viewport()->repaint(); }
};

void BM_final_line_to_painted_row(benchmark::State& state) {
    LivePage page;
    const int rows = static_cast<int>(state.range(0));
    for (int i = 0; i < rows; ++i) page.hear(i, true);
    settle();
    page.paint();
    int number = rows;
    double stored = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        page.hear(++number, true);
        stored += ms_since(start);
        settle();
        page.paint();
        state.SetIterationTime(ms_since(start) / 1000.0);
    }
    state.counters["rows"] = static_cast<double>(page.view->chat_feed()->items().size());
    state.counters["store_ms"] = stored / static_cast<double>(state.iterations());
}

// Notes the first paint of an answer's browser that shows its text.
class PaintWatch : public QObject {
public:
    explicit PaintWatch(const AnswerItem& answer) : answer_(answer) {}
    std::optional<Clock::time_point> painted;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && !painted && !answer_.shown_html().isEmpty()) painted = Clock::now();
        return QObject::eventFilter(watched, event);
    }

private:
    const AnswerItem& answer_;
};

void BM_first_delta_to_first_paint(benchmark::State& state) {
    LivePage page;
    for (int i = 0; i < 2000; ++i) page.hear(i, true);
    settle();
    int question = 0;
    double slowest = 0;
    for (auto _ : state) {
        const std::string thread_id = "question-" + std::to_string(++question);
        QueryGroup* group = page.view->chat_feed()->add_query_group(thread_id, QStringLiteral("What is still open?"));
        settle();
        AnswerItem* answer = group->answer_item();
        PaintWatch watch(*answer);
        answer->browser()->viewport()->installEventFilter(&watch);
        const auto start = Clock::now();
        page.view->_on_delta(thread_id, "The hiring plan and the **budget** for Q4.");
        // The answer renders after its throttle; its next paint is the first that shows the text.
        while (!watch.painted && ms_since(start) < 1000) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        const double took =
            watch.painted ? std::chrono::duration<double, std::milli>(*watch.painted - start).count() : ms_since(start);
        slowest = std::max(slowest, took);
        state.SetIterationTime(took / 1000.0);
        answer->browser()->viewport()->removeEventFilter(&watch);
        page.view->_on_complete(thread_id, AIResponse{.text = "done"});
    }
    state.counters["slowest_ms"] = slowest;
}

// 40 pieces of text in two paragraphs and a list, 15 ms apart.
testing::ScriptedResponse streamed_answer(int question) {
    std::vector<std::string> pieces;
    for (int i = 0; i < 40; ++i) {
        pieces.push_back(i == 20 ? "\n\n- a point about question " + std::to_string(question) + "\n- "
                                 : "word" + std::to_string(i) + " ");
    }
    return rs::event_stream(rs::text_round(pieces), std::chrono::milliseconds(15));
}

void BM_one_hour_session(benchmark::State& state) {
    constexpr int FINAL_LINES = 1500;
    constexpr int QUESTIONS = 30;
    constexpr int TICK_MS = 3;  // one recogniser result per tick: two partial lines, then the final one
    try {
        secrets().set(OPENAI_API_KEY, "sk-bench");
    } catch (const std::exception& failure) {
        state.SkipWithError((std::string("no Secret Service for the questions' key: ") + failure.what()).c_str());
        return;
    }
    for (auto _ : state) {
        LivePage page;
        for (int q = 0; q < QUESTIONS; ++q) page.app.model_server().add(streamed_answer(q));
        const std::string session = page.session_id();
        int result = 0;
        int asked = 0;
        QTimer script;
        script.setInterval(TICK_MS);
        QObject::connect(&script, &QTimer::timeout, [&] {
            const int number = result / 3;
            page.hear(number, result % 3 == 2);
            ++result;
            if (result % (3 * (FINAL_LINES / QUESTIONS)) == 0 && asked < QUESTIONS) {
                page.view->input()->setText(QStringLiteral("What did they say about point %1?").arg(++asked));
                emit page.view->input()->returnPressed();
            }
            if (result == 3 * FINAL_LINES) script.stop();
        });
        const auto start = Clock::now();
        Heartbeat heartbeat;
        script.start();
        database::ChatFeedItemRepository rows(*page.app->db);
        const auto answered = [&] {
            int done = 0;
            for (const ChatFeedItem& row : rows.get_by_session(session)) {
                done += row.item_type == FeedItemType::ANSWER && !row.content.empty();
            }
            return done;
        };
        while (script.isActive() || answered() < asked) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            if (ms_since(start) > 120000) break;
        }
        heartbeat.stop();
        state.SetIterationTime(ms_since(start) / 1000.0);
        state.counters["worst_stall_ms"] = heartbeat.worst();
        state.counters["p99_stall_ms"] = heartbeat.percentile(0.99);
        state.counters["final_lines"] = result / 3;
        state.counters["answers_stored"] = answered();
        state.counters["feed_rows"] = static_cast<double>(page.view->chat_feed()->items().size());
    }
}

// ---- a whole day's session ----

constexpr int QUESTION_EVERY = 100;
const char* const DAY_ANSWER =
    "The **budget** grew by 4% against plan; see [the sheet](Budget 2024.xlsx).\n\n"
    "- Marketing: up `12%`\n- Hiring: two roles moved to Q4\n";

// The live page in a window with a second page, as the panel's stack holds
// it: the history's feed, which keeps a session opened there while hidden.
struct DayPage {
    testing::TestApp app;
    QStackedWidget window;
    LiveView* view = nullptr;
    ChatFeedWidget* history = new ChatFeedWidget;
    std::unique_ptr<database::TranscriptEntryRepository> lines;
    std::unique_ptr<database::ChatFeedItemRepository> rows;
    int heard = 0;

    DayPage() {
        database::BrainRepository(*app->db).create(Brain{.name = "Bench"});
        view = new LiveView(app.app());
        window.addWidget(view);
        window.addWidget(history);
        window.resize(PANEL_WIDTH, PANEL_HEIGHT);
        window.show();
        lines = std::make_unique<database::TranscriptEntryRepository>(*app->db);
        rows = std::make_unique<database::ChatFeedItemRepository>(*app->db);
        settle();
    }
    ~DayPage() {
        window.removeWidget(view);
        delete view;
        while (!WorkerThread::stop_running_workers(std::chrono::seconds(2))) {}
    }
    std::string session_id() const { return view->current_session()->id; }
    void paint() { view->chat_feed()->scroll_area()->viewport()->repaint(); }
    // Until every question asked has its answer row filled (with its answer
    // or its failure), so that none still writes to the database.
    void wait_for_questions() {
        const auto waiting = [this] {
            return app->db->conn().run([this](database::Operation& op) {
                return (*op.execute(
                               "SELECT count(*) FROM chat_feed_items WHERE session_id = ? AND item_type = 'answer' "
                               "AND content = ''",
                               {session_id()})
                             .fetch_one())[0]
                    .as_integer();
            });
        };
        for (const auto start = Clock::now(); waiting() > 0 && ms_since(start) < 30000;)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }

    // The next final line as the audio service hands it over: stored, then
    // given to the page; after every hundredth a question answered, as its
    // thread would report it.
    void hear_line() {
        const TranscriptEntry entry = line(session_id(), heard++);
        lines->create(entry);
        view->_on_transcript(entry, true);
        if (heard % QUESTION_EVERY == 0) answer_question();
    }
    void answer_question() {
        const std::string thread_id = "day-" + std::to_string(heard);
        const std::string question = "What did they say about point " + std::to_string(heard) + "?";
        const std::int64_t position = rows->get_next_position(session_id());
        rows->create(ChatFeedItem{.session_id = session_id(),
                                  .item_type = FeedItemType::QUESTION,
                                  .content = question,
                                  .position = position});
        rows->create(ChatFeedItem{.session_id = session_id(),
                                  .item_type = FeedItemType::ANSWER,
                                  .content = DAY_ANSWER,
                                  .position = position + 1,
                                  .thread_id = thread_id});
        view->chat_feed()->add_query_group(thread_id, QString::fromStdString(question));
        view->_on_delta(thread_id, DAY_ANSWER);
        view->_on_complete(thread_id, AIResponse{.text = DAY_ANSWER});
    }
};

double median_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double thread_cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The main thread's share of a core over `ms` of its event loop, which
// sleeps while nothing is due.
double main_thread_cpu_percent(int ms) {
    const double cpu = thread_cpu_ms();
    const auto start = Clock::now();
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
    return 100.0 * (thread_cpu_ms() - cpu) / ms_since(start);
}

int natural_height(QWidget* widget, int width) {
    const QWidgetItem entry(widget);
    const int wanted = entry.hasHeightForWidth() ? entry.heightForWidth(width) : entry.sizeHint().height();
    return std::clamp(wanted, entry.minimumSize().height(),
                      std::max(entry.minimumSize().height(), entry.maximumSize().height()));
}

// Whether every row in view stands at the feed's width, as tall as its
// widget wants to be there, and 6 pixels below the row above it.
bool rows_in_view_right(ChatFeedWidget& feed) {
    QWidget* container = feed.scroll_area()->widget();
    const int top = feed.scroll_area()->verticalScrollBar()->value();
    const int bottom = top + feed.scroll_area()->viewport()->height();
    int shown = 0;
    int last_bottom = -1;
    for (QWidget* row : feed.items()) {
        const int row_top = row->mapTo(container, QPoint()).y();
        if (row_top + row->height() < top || row_top > bottom || !row->isVisible()) continue;
        ++shown;
        if (row->width() != container->width() || row->height() != natural_height(row, row->width())) return false;
        if (last_bottom >= 0 && row_top != last_bottom + ChatFeedWidget::ITEM_SPACING) return false;
        last_bottom = row_top + row->height();
    }
    return shown > 0;
}

// The median times of one more line at 100 lines, measured first in the run.
std::optional<double> line_baseline;
std::optional<double> line_cpu_baseline;

void BM_day_live_page(benchmark::State& state) {
    const int day_lines = static_cast<int>(state.range(0));
    for (auto _ : state) {
        DayPage page;
        // The day: every line heard, its memory counted.
        std::optional<bench::PeakMemory> memory;
        memory.emplace();
        const auto filling = Clock::now();
        for (int i = 0; i < day_lines; ++i) {
            page.hear_line();
            if (i % 20 == 0) settle();
        }
        settle();
        page.paint();
        const double grown = static_cast<double>(memory->growth());
        state.counters["fill_s"] = ms_since(filling) / 1000.0;
        state.counters["page_mb"] = grown / (1 << 20);
        state.counters["page_kb_per_line"] = grown / 1024.0 / day_lines;

        // One more line, stored, shown and painted.
        std::vector<double> took;
        std::vector<double> cpu;
        for (int i = 0; i < 30; ++i) {
            const auto start = Clock::now();
            const double cpu_start = thread_cpu_ms();
            page.hear_line();
            settle();
            page.paint();
            cpu.push_back(thread_cpu_ms() - cpu_start);
            took.push_back(ms_since(start));
        }
        const double median = median_of(took);
        const double median_cpu = median_of(cpu);
        if (day_lines == QUESTION_EVERY) {
            line_baseline = median;
            line_cpu_baseline = median_cpu;
        }
        state.counters["line_median_ms"] = median;
        state.counters["line_median_cpu_ms"] = median_cpu;
        state.counters["line_worst_ms"] = *std::max_element(took.begin(), took.end());
        if (line_baseline) state.counters["line_ratio_to_100"] = median / *line_baseline;
        if (line_cpu_baseline) state.counters["line_cpu_ratio_to_100"] = median_cpu / *line_cpu_baseline;

        // A narrower page, then the width it had.
        ChatFeedWidget& feed = *page.view->chat_feed();
        double widths_stall = 0, in_view = 0;
        for (const int width : {PANEL_WIDTH - 100, PANEL_WIDTH}) {
            Heartbeat heartbeat;
            const auto start = Clock::now();
            page.window.resize(width, PANEL_HEIGHT);
            while (!rows_in_view_right(feed) && ms_since(start) < 600000) QCoreApplication::processEvents();
            in_view = std::max(in_view, ms_since(start));
            const auto settled = Clock::now();
            while (ms_since(settled) < 300) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            heartbeat.stop();
            widths_stall = std::max(widths_stall, heartbeat.worst());
        }
        state.counters["width_worst_stall_ms"] = widths_stall;
        state.counters["width_rows_in_view_ms"] = in_view;
        while (feed.loading()) QCoreApplication::processEvents();

        // A question: its time on the main thread, up to its thread's start.
        std::vector<double> asked;
        std::vector<double> asked_cpu;
        for (int i = 0; i < 5; ++i) {
            page.view->input()->setText(QStringLiteral("What is still open, part %1?").arg(i));
            const auto start = Clock::now();
            const double cpu_start = thread_cpu_ms();
            emit page.view->input()->returnPressed();
            asked_cpu.push_back(thread_cpu_ms() - cpu_start);
            asked.push_back(ms_since(start));
            page.wait_for_questions();
            settle();
        }
        state.counters["ask_main_thread_median_ms"] = median_of(asked);
        state.counters["ask_main_thread_worst_ms"] = *std::max_element(asked.begin(), asked.end());
        state.counters["ask_main_thread_median_cpu_ms"] = median_of(asked_cpu);

        // A recording in silence, with a session of as many rows opened
        // earlier in the history and hidden in the same window.
        page.window.setCurrentIndex(1);
        page.history->load_from_items(page.rows->get_by_session(page.session_id()));
        while (page.history->loading()) QCoreApplication::processEvents();
        page.window.setCurrentIndex(0);
        settle();
        state.counters["cpu_idle_pct"] = main_thread_cpu_percent(3000);
        page.view->_start_recording();
        for (const auto started = Clock::now(); ms_since(started) < 1000;)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        auto* pulse = page.view->findChild<QPropertyAnimation*>();
        state.counters["dot_pulsing"] = pulse && pulse->state() == QAbstractAnimation::Running;
        state.counters["cpu_recording_pct"] = main_thread_cpu_percent(5000);
        page.view->_stop_recording();
        state.counters["lines"] = day_lines;
        state.SetIterationTime(median / 1000.0);
    }
}

}  // namespace

BENCHMARK(BM_final_line_to_painted_row)
    ->Arg(500)
    ->Arg(2000)
    ->Iterations(100)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_first_delta_to_first_paint)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_one_hour_session)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_day_live_page)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(50000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return quillora::bench::run_widget_benchmarks(argc, argv); }
