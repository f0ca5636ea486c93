// The feed as the live page and the session history drive it, under the
// offscreen platform:
// - one render of a streaming answer (convert, set the HTML, fit the height),
//   which must stay well inside the 50 ms between renders;
// - a 20 KB answer streamed in 100-character deltas, one render per delta;
// - adding a row to a feed of 500 and 2,000 rows, laid out and painted, which
//   the live page needs under one frame (16 ms); the baseline is the same rows
//   in one plain QVBoxLayout, measured in the same run;
// - a delta rendered into the last answer of a 2,000-row feed;
// - load_from_items of a stored session of 500 and 2,000 rows, until every
//   row is built, laid out and painted;
// - opening a stored session of 2,000 rows of the realistic mix (transcript
//   blocks, question groups with Markdown answers, stored status rows) in a
//   feed that shows another session, while the page adds what it adds live
//   (a question group with tool-call cards and a status line, the export
//   and rating rows): the time to the first painted screen of rows (goal
//   under 100 ms), the event loop's longest stall while the rest loads (goal
//   under 50 ms) and the time until every row is in the feed.
#include "answer_samples.h"
#include "event_loop_heartbeat.h"
#include "widget_benchmark_main.h"
#include "ui/widgets/chat_feed.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>

namespace {

using quillora::AnswerItem;
using quillora::ChatFeedItem;
using quillora::ChatFeedWidget;
using quillora::FeedItemType;
using quillora::bench::Clock;
using quillora::bench::ms_since;

constexpr int FEED_WIDTH = 420;
constexpr int FEED_HEIGHT = 700;

const char* const SHORT_ANSWER =
    "The **budget** grew by 4% against plan; see [the sheet](Budget 2024.xlsx).\n\n"
    "- Marketing: up `12%`\n- Hiring: two roles moved to Q4\n";

// Lets layout requests, deferred deletions and paints run out.
void settle() {
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

ChatFeedItem stored(FeedItemType type, std::string content, std::optional<std::string> thread_id = std::nullopt) {
    ChatFeedItem item;
    item.session_id = "session";
    item.item_type = type;
    item.content = std::move(content);
    item.thread_id = std::move(thread_id);
    return item;
}

// The stored rows of a session whose feed shows `rows` rows: three
// transcript lines, then a question with its answer, over and over.
std::vector<ChatFeedItem> stored_session(int rows) {
    std::vector<ChatFeedItem> items;
    for (int shown = 0; shown < rows; ++shown) {
        if (shown % 4 != 3) {
            items.push_back(stored(FeedItemType::TRANSCRIPT,
                                   (shown % 2 ? "You: " : "Other: ") + std::string("line ") + std::to_string(shown) +
                                       " of the call, about the quarterly numbers and the hiring plan"));
        } else {
            items.push_back(stored(FeedItemType::QUESTION, "What did they say about the budget?"));
            items.push_back(stored(FeedItemType::ANSWER, SHORT_ANSWER, "thread-" + std::to_string(shown)));
        }
    }
    return items;
}

struct ShownFeed {
    ChatFeedWidget feed;
    explicit ShownFeed(int rows) {
        feed.resize(FEED_WIDTH, FEED_HEIGHT);
        feed.show();
        feed.load_from_items(stored_session(rows));
        while (feed.loading()) QCoreApplication::processEvents();
        settle();
    }
    void paint() { feed.scroll_area()->viewport()->repaint(); }
};

// The rows in one QVBoxLayout inside the scroll area: every added row lays
// out every row above it again.
struct PlainFeed {
    QScrollArea scroll;
    QWidget* container = new QWidget;
    QVBoxLayout* layout = new QVBoxLayout(container);
    explicit PlainFeed(int rows) {
        scroll.setWidgetResizable(true);
        scroll.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(6);
        layout->addStretch();
        scroll.setWidget(container);
        scroll.resize(FEED_WIDTH, FEED_HEIGHT);
        scroll.show();
        for (int i = 0; i < rows; ++i) add(QStringLiteral("You: line %1 of the call, about the quarterly numbers").arg(i));
        settle();
    }
    void add(const QString& text) { layout->insertWidget(layout->count() - 1, new quillora::TranscriptItem(text)); }
};

void BM_feed_add_transcript_row(benchmark::State& state) {
    ShownFeed shown(static_cast<int>(state.range(0)));
    int line = 0;
    for (auto _ : state) {
        shown.feed.add_transcript(QStringLiteral("Other: a new final line %1 of the transcript").arg(++line));
        settle();
        shown.paint();
    }
    state.counters["rows"] = static_cast<double>(shown.feed.items().size());
}

void BM_baseline_plain_layout_add_row(benchmark::State& state) {
    PlainFeed plain(static_cast<int>(state.range(0)));
    int line = 0;
    for (auto _ : state) {
        plain.add(QStringLiteral("Other: a new final line %1 of the transcript").arg(++line));
        settle();
        plain.scroll.viewport()->repaint();
    }
}

void BM_feed_load_from_items(benchmark::State& state) {
    const std::vector<ChatFeedItem> items = stored_session(static_cast<int>(state.range(0)));
    ChatFeedWidget feed;
    feed.resize(FEED_WIDTH, FEED_HEIGHT);
    feed.show();
    settle();
    for (auto _ : state) {
        feed.load_from_items(items);
        while (feed.loading()) QCoreApplication::processEvents();
        settle();
        feed.scroll_area()->viewport()->repaint();
    }
    state.counters["rows"] = static_cast<double>(feed.items().size());
}

// A stored session as a long call leaves it, `rows` feed rows in a cycle of
// ten: seven transcript blocks (every third of two lines), a short answered
// question, a question with a long Markdown answer (lists, code, a table,
// cited files) and the status row stored after it, which the feed skips,
// and a lone question left unanswered.
std::vector<ChatFeedItem> realistic_session(int rows) {
    static const std::string LONG_ANSWER = quillora::bench::sample_answer(2 << 10);
    std::vector<ChatFeedItem> items;
    for (int shown = 0; shown < rows; ++shown) {
        const std::string number = std::to_string(shown);
        switch (shown % 10) {
            case 3:
                items.push_back(stored(FeedItemType::QUESTION, "What did they say about the budget?"));
                items.push_back(stored(FeedItemType::ANSWER, SHORT_ANSWER, "short-" + number));
                break;
            case 7:
                items.push_back(stored(FeedItemType::QUESTION, "Summarise the quarterly findings, with sources"));
                items.push_back(stored(FeedItemType::ANSWER, LONG_ANSWER, "long-" + number));
                items.push_back(stored(FeedItemType::STATUS, "Searching your files..."));
                break;
            case 9:
                items.push_back(stored(FeedItemType::QUESTION, "Who owns the hiring plan?"));
                break;
            default: {
                std::string text = (shown % 2 ? "You: " : "Other: ") + std::string("line ") + number +
                                   " of the call, about the quarterly numbers and the hiring plan for the autumn";
                if (shown % 3 == 0) text += "\nYou: and a second line in the same block, " + number;
                items.push_back(stored(FeedItemType::TRANSCRIPT, text));
            }
        }
    }
    return items;
}

// What the live page adds while a recording's session is shown: a question
// that runs two tools, its status line, then the export and rating rows.
constexpr int LIVE_ROWS = 3;
void add_live_rows(ChatFeedWidget& feed) {
    feed.add_query_group("live", QStringLiteral("Which files mention the budget?"));
    for (int tool = 0; tool < 2; ++tool) {
        feed.add_tool_call("live", quillora::ToolCallDetail{.summary = "Searched your files for \"budget\"",
                                                            .details = {{"Query", "budget"}, {"Results", "12"}}});
    }
    feed.update_status("live", QStringLiteral("Reading Budget 2024.xlsx..."));
    feed.add_export_item();
    feed.add_feedback_item();
}

void BM_feed_open_stored_session(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    const std::vector<ChatFeedItem> items = realistic_session(rows);
    const std::size_t expected = static_cast<std::size_t>(rows + LIVE_ROWS);
    ChatFeedWidget feed;
    feed.resize(FEED_WIDTH, FEED_HEIGHT);
    feed.show();
    feed.load_from_items(realistic_session(rows));  // the session shown before, replaced by each iteration
    while (feed.items().size() < expected - LIVE_ROWS) QCoreApplication::processEvents();
    settle();
    double first_screen = 0, worst_stall = 0, worst_loading_stall = 0, total = 0, first_rows = 0;
    bool at_bottom = true, first_fills = true;
    for (auto _ : state) {
        quillora::bench::Heartbeat heartbeat;
        const auto start = Clock::now();
        feed.load_from_items(items);
        add_live_rows(feed);
        // What the first turn of the event loop shows: the layouts and the paint it runs.
        QCoreApplication::sendPostedEvents();
        feed.scroll_area()->viewport()->repaint();
        const double first = ms_since(start);
        first_screen = std::max(first_screen, first);
        first_rows = static_cast<double>(feed.items().size());
        QScrollBar* bar = feed.scroll_area()->verticalScrollBar();
        first_fills = first_fills && bar->maximum() > 0 && bar->value() == bar->maximum();
        quillora::bench::Heartbeat after_first_screen;
        while (feed.items().size() < expected && ms_since(start) < 60000) QCoreApplication::processEvents();
        settle();
        heartbeat.stop();
        after_first_screen.stop();
        const double took = ms_since(start);
        total = std::max(total, took);
        worst_stall = std::max(worst_stall, heartbeat.worst());
        worst_loading_stall = std::max(worst_loading_stall, after_first_screen.worst());
        at_bottom = at_bottom && bar->value() == bar->maximum() && bar->maximum() > 0;
        state.SetIterationTime(took / 1000.0);
    }
    state.counters["first_screen_ms"] = first_screen;
    state.counters["first_screen_rows"] = first_rows;
    state.counters["first_screen_fills_view_at_bottom"] = first_fills ? 1 : 0;
    state.counters["longest_stall_ms"] = worst_stall;  // the first screen's included
    state.counters["longest_stall_after_first_screen_ms"] = worst_loading_stall;
    state.counters["total_ms"] = total;
    state.counters["rows"] = static_cast<double>(feed.items().size());
    state.counters["ends_at_bottom"] = at_bottom ? 1 : 0;
}

// An answer row as wide as the feed, on screen.
struct ShownAnswer {
    QWidget window;
    AnswerItem* item = new AnswerItem(&window);
    ShownAnswer() {
        window.resize(FEED_WIDTH, 600);
        item->setGeometry(0, 0, FEED_WIDTH, 600);
        window.show();
        settle();
    }
};

// One render of an answer of the given size, as the render timer runs it.
void BM_answer_render(benchmark::State& state) {
    const QString answer = QString::fromStdString(quillora::bench::sample_answer(static_cast<std::size_t>(state.range(0))));
    ShownAnswer shown;
    for (auto _ : state) {
        shown.item->set_text(answer);
        settle();
    }
}

// A 20 KB answer in 100-character deltas, each rendered as it arrives (the
// timer's interval set to 0, so the event loop renders at once).
void BM_answer_stream_20k_in_100_char_deltas(benchmark::State& state) {
    const QString answer = QString::fromStdString(quillora::bench::sample_answer(20 << 10));
    double slowest = 0;
    double total = 0;
    int renders = 0;
    for (auto _ : state) {
        ShownAnswer shown;
        AnswerItem* item = shown.item;
        item->findChild<QTimer*>()->setInterval(0);
        for (qsizetype at = 0; at < answer.size(); at += 100) {
            const auto start = std::chrono::steady_clock::now();
            item->append_delta(answer.mid(at, 100));
            settle();
            const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
            slowest = std::max(slowest, took.count());
            total += took.count();
            ++renders;
        }
        item->set_complete();
    }
    state.counters["mean_render_ms"] = total / renders;
    state.counters["slowest_render_ms"] = slowest;
}

// A delta into the answer at the end of a 2,000-row feed: the answer grows,
// its group and block lay out again, the feed follows.
void BM_feed_answer_delta_at_the_end(benchmark::State& state) {
    ShownFeed shown(static_cast<int>(state.range(0)));
    shown.feed.add_query_group("live", QStringLiteral("What is still open?"));
    settle();
    shown.feed.query_group("live")->answer_item()->findChild<QTimer*>()->setInterval(0);
    int delta = 0;
    for (auto _ : state) {
        shown.feed.append_answer_delta("live", QStringLiteral("Another point follows here %1. ").arg(++delta));
        settle();
        shown.paint();
    }
}

}  // namespace

BENCHMARK(BM_feed_add_transcript_row)->Arg(500)->Arg(2000)->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_baseline_plain_layout_add_row)->Arg(500)->Arg(2000)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_feed_load_from_items)->Arg(500)->Arg(2000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_feed_open_stored_session)
    ->Arg(2000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_answer_render)->Arg(2 << 10)->Arg(20 << 10)->Arg(100 << 10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_answer_stream_20k_in_100_char_deltas)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_feed_answer_delta_at_the_end)->Arg(2000)->Iterations(100)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return quillora::bench::run_widget_benchmarks(argc, argv); }
