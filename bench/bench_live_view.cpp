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
// The questions read the API key from the Secret Service: run it inside the
// test services of scripts/test (a D-Bus session with gnome-keyring).
#include "core/worker_thread.h"
#include "event_loop_heartbeat.h"
#include "widget_benchmark_main.h"
#include "services/database/brain_repository.h"
#include "services/database/chat_feed_item_repository.h"
#include "services/database/transcript_entry_repository.h"
#include "services/secrets.h"
#include "support/feed_inspection.h"
#include "support/responses_stream.h"
#include "support/test_app.h"
#include "ui/widgets/chat_feed.h"
#include "ui/widgets/live_view.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QScrollArea>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <memory>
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
    return TranscriptEntry{.session_id = session_id,
                           .speaker = number % 2 ? SpeakerType::USER : SpeakerType::OTHER,
                           .text = "line " + std::to_string(number) +
                                   " of the call, about the quarterly numbers and the hiring plan"};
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
        const double took = watch.painted ? std::chrono::duration<double, std::milli>(*watch.painted - start).count()
                                          : ms_since(start);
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

}  // namespace

BENCHMARK(BM_final_line_to_painted_row)->Arg(500)->Arg(2000)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_first_delta_to_first_paint)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_one_hour_session)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return quillora::bench::run_widget_benchmarks(argc, argv); }
