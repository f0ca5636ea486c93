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
// A whole day's session of 1,000, 10,000 and 50,000 transcript lines with a
// question every 100 lines, side by side in one run:
// - opening it stored (load_from_items, as the history's detail does): the
//   first painted screen (goal 150 ms), every row reachable by scrolling
//   (goal 2 s at 10,000, 10 s at 50,000), every row's height measured, the
//   event loop's longest stall meanwhile (goal 50 ms, a 2 ms heartbeat) and
//   the memory per row; then leaving it (the feed hidden) and deleting it
//   (the feed cleared), each with its longest stall (goal 50 ms);
// - one more transcript row laid out and painted, also as a ratio against
//   the same at 100 lines (goal at most 1.5);
// - a change of width: the longest stall (goal 100 ms), the time until the
//   rows in view stand right at the new width, until every row is measured,
//   and the same for a change back to a width seen before.
#include "answer_samples.h"
#include "event_loop_heartbeat.h"
#include "memory_use.h"
#include "ui/styles/styles.h"
#include "ui/widgets/chat_feed.h"
#include "widget_benchmark_main.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidgetItem>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <map>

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
        for (int i = 0; i < rows; ++i)
            add(QStringLiteral("You: line %1 of the call, about the quarterly numbers").arg(i));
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
    state.counters["rows"] = static_cast<double>(shown.feed.row_count());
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
    state.counters["rows"] = static_cast<double>(feed.row_count());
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
    while (feed.loading()) QCoreApplication::processEvents();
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
        first_rows = static_cast<double>(feed.row_count());
        QScrollBar* bar = feed.scroll_area()->verticalScrollBar();
        first_fills = first_fills && bar->maximum() > 0 && bar->value() == bar->maximum();
        quillora::bench::Heartbeat after_first_screen;
        while ((static_cast<std::size_t>(feed.row_count()) < expected || feed.loading()) && ms_since(start) < 60000)
            QCoreApplication::processEvents();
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
    state.counters["rows"] = static_cast<double>(feed.row_count());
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

// One render of an answer of the given size, as the render timer runs it
// while the answer streams: the answer and the answer with one more
// paragraph in turn, so that each render converts the whole source and puts
// what changed into the document. (The same text every time would render
// nothing: a render keeps the chunks that did not change.)
void BM_answer_render(benchmark::State& state) {
    const QString answer =
        QString::fromStdString(quillora::bench::sample_answer(static_cast<std::size_t>(state.range(0))));
    const QString grown = answer + QStringLiteral("\n\nOne more paragraph, as the next delta brings it.\n");
    ShownAnswer shown;
    shown.item->set_text(grown);
    settle();
    bool longer = false;
    for (auto _ : state) {
        longer = !longer;
        shown.item->set_text(longer ? grown : answer);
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

// ---- a whole day's session ----

constexpr int QUESTION_EVERY = 100;

// A day's stored session of `lines` transcript lines, alternating speakers,
// with a question after every hundredth line, answered shortly, every tenth
// with a long Markdown answer.
std::vector<ChatFeedItem> day_session(int lines) {
    static const std::string LONG_ANSWER = quillora::bench::sample_answer(2 << 10);
    std::vector<ChatFeedItem> items;
    items.reserve(static_cast<std::size_t>(lines + 2 * (lines / QUESTION_EVERY)));
    for (int line = 0; line < lines; ++line) {
        const std::string number = std::to_string(line);
        items.push_back(
            stored(FeedItemType::TRANSCRIPT, (line % 2 ? "You: " : "Other: ") + std::string("line ") + number +
                                                 " of the call, about the quarterly numbers and the hiring plan"));
        if ((line + 1) % QUESTION_EVERY != 0) continue;
        const int question = (line + 1) / QUESTION_EVERY;
        items.push_back(stored(FeedItemType::QUESTION, "What did they say about point " + number + "?"));
        items.push_back(stored(FeedItemType::ANSWER, question % 10 ? SHORT_ANSWER : LONG_ANSWER, "day-" + number));
    }
    return items;
}

std::size_t text_bytes(const std::vector<ChatFeedItem>& items) {
    std::size_t bytes = 0;
    for (const ChatFeedItem& item : items) bytes += item.content.size();
    return bytes;
}

// The feed on a page under the shared style sheet, as the history shows it.
struct DayPage {
    QWidget page;
    ChatFeedWidget* feed = new ChatFeedWidget(&page);
    DayPage() {
        page.setStyleSheet(quillora::ui::styles::STYLE_SHEET);
        auto* layout = new QVBoxLayout(&page);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(feed);
        page.resize(FEED_WIDTH, FEED_HEIGHT);
        page.show();
        settle();
    }
    void paint() { feed->scroll_area()->viewport()->repaint(); }
    // Until every row is in the feed and measured.
    void load(const std::vector<ChatFeedItem>& items) {
        feed->load_from_items(items);
        while (feed->loading()) QCoreApplication::processEvents();
        settle();
    }
};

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

// Styles every kind of row once, as the program has by the time a user
// opens a session, so that no size pays for the first polish of all.
void warm_up() {
    static bool warm = false;
    if (std::exchange(warm, true)) return;
    DayPage day;
    day.load(day_session(QUESTION_EVERY * 10));
}

void BM_day_open_stored_session(benchmark::State& state) {
    const int lines = static_cast<int>(state.range(0));
    const std::vector<ChatFeedItem> items = day_session(lines);
    int expected = 0;
    for (const ChatFeedItem& item : items) expected += item.item_type != FeedItemType::ANSWER;
    warm_up();
    for (auto _ : state) {
        DayPage day;
        ChatFeedWidget& feed = *day.feed;
        std::optional<quillora::bench::PeakMemory> memory;
        memory.emplace();
        quillora::bench::Heartbeat heartbeat;
        const auto start = Clock::now();
        feed.load_from_items(items);
        QCoreApplication::sendPostedEvents();
        day.paint();
        const double first_screen = ms_since(start);
        quillora::bench::Heartbeat after_first_screen;
        while (feed.row_count() < expected && ms_since(start) < 600000) QCoreApplication::processEvents();
        const double reachable = ms_since(start);
        while (feed.loading() && ms_since(start) < 600000) QCoreApplication::processEvents();
        settle();
        const double measured = ms_since(start);
        heartbeat.stop();
        after_first_screen.stop();
        state.counters["worst_stall_after_first_screen_ms"] = after_first_screen.worst();
        const std::size_t grown = memory->growth();
        QScrollBar* bar = feed.scroll_area()->verticalScrollBar();
        state.counters["first_screen_ms"] = first_screen;
        state.counters["all_rows_reachable_ms"] = reachable;
        state.counters["all_rows_measured_ms"] = measured;
        state.counters["worst_stall_ms"] = heartbeat.worst();
        state.counters["p99_stall_ms"] = heartbeat.percentile(0.99);
        state.counters["rows"] = feed.row_count();
        state.counters["at_bottom"] = bar->value() == bar->maximum() && bar->maximum() > 0;
        state.counters["memory_mb"] = static_cast<double>(grown) / (1 << 20);
        state.counters["kb_per_row_beyond_text"] =
            (static_cast<double>(grown) - static_cast<double>(text_bytes(items))) / 1024.0 / feed.row_count();

        // Leaving it: the history goes back to its list and hides the feed.
        quillora::bench::Heartbeat leaving;
        const auto left = Clock::now();
        feed.hide();
        settle();
        state.counters["leave_ms"] = ms_since(left);
        leaving.stop();
        state.counters["leave_worst_stall_ms"] = leaving.worst();
        feed.show();
        settle();

        // Deleting it: the feed is emptied, its widgets deleted over the next turns.
        quillora::bench::Heartbeat deleting;
        const auto deleted = Clock::now();
        feed.clear_feed();
        while (ms_since(deleted) < 500) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        deleting.stop();
        state.counters["delete_worst_stall_ms"] = deleting.worst();
        state.SetIterationTime(measured / 1000.0);
    }
}

// The main thread's processor time so far: on a machine shared with other
// work, the part of a wall time that is this program's own.
double thread_cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

double median_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The median times of one more transcript row at 100 lines, measured first in the run.
std::optional<double> add_row_baseline;
std::optional<double> add_row_cpu_baseline;

void BM_day_one_more_row(benchmark::State& state) {
    const int lines = static_cast<int>(state.range(0));
    warm_up();
    DayPage day;
    day.load(day_session(lines));
    // The view then shows only new rows, as during a recording.
    int line = 0;
    for (; line < 40; ++line)
        day.feed->add_transcript(QStringLiteral("Other: a new final line %1 of the transcript").arg(line));
    settle();
    std::vector<double> took;
    std::vector<double> cpu;
    for (auto _ : state) {
        const auto start = Clock::now();
        const double cpu_start = thread_cpu_ms();
        day.feed->add_transcript(QStringLiteral("Other: a new final line %1 of the transcript").arg(++line));
        settle();
        day.paint();
        cpu.push_back(thread_cpu_ms() - cpu_start);
        took.push_back(ms_since(start));
        state.SetIterationTime(took.back() / 1000.0);
    }
    const double median = median_of(took);
    const double median_cpu = median_of(cpu);
    if (lines == QUESTION_EVERY) {
        add_row_baseline = median;
        add_row_cpu_baseline = median_cpu;
    }
    state.counters["median_ms"] = median;
    state.counters["median_cpu_ms"] = median_cpu;
    state.counters["worst_ms"] = *std::max_element(took.begin(), took.end());
    if (add_row_baseline) state.counters["ratio_to_100_lines"] = median / *add_row_baseline;
    if (add_row_cpu_baseline) state.counters["cpu_ratio_to_100_lines"] = median_cpu / *add_row_cpu_baseline;
    state.counters["rows"] = day.feed->row_count();
}

void BM_day_width_change(benchmark::State& state) {
    const int lines = static_cast<int>(state.range(0));
    warm_up();
    DayPage day;
    day.load(day_session(lines));
    // Narrower, then back to the width the rows were measured at.
    const std::map<int, const char*> widths = {{FEED_WIDTH - 80, "new_width"}, {FEED_WIDTH, "known_width"}};
    for (auto _ : state) {
        for (const int width : {FEED_WIDTH - 80, FEED_WIDTH}) {
            const std::string name = widths.at(width);
            quillora::bench::Heartbeat heartbeat;
            const auto start = Clock::now();
            day.page.resize(width, FEED_HEIGHT);
            while (!rows_in_view_right(*day.feed) && ms_since(start) < 600000) QCoreApplication::processEvents();
            const double in_view = ms_since(start);
            QCoreApplication::processEvents();
            while (day.feed->loading() && ms_since(start) < 600000) QCoreApplication::processEvents();
            settle();
            heartbeat.stop();
            state.counters[name + "_rows_in_view_ms"] = in_view;
            state.counters[name + "_all_rows_ms"] = ms_since(start);
            state.counters[name + "_worst_stall_ms"] = heartbeat.worst();
        }
    }
}

}  // namespace

BENCHMARK(BM_feed_add_transcript_row)->Arg(500)->Arg(2000)->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_baseline_plain_layout_add_row)->Arg(500)->Arg(2000)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_feed_load_from_items)->Arg(500)->Arg(2000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_feed_open_stored_session)->Arg(2000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_answer_render)->Arg(2 << 10)->Arg(20 << 10)->Arg(100 << 10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_answer_stream_20k_in_100_char_deltas)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_feed_answer_delta_at_the_end)->Arg(2000)->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_day_open_stored_session)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(50000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_day_one_more_row)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(50000)
    ->Iterations(30)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_day_width_change)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(50000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return quillora::bench::run_widget_benchmarks(argc, argv); }
