// Answers written to stall the program, shown in an answer row as wide as
// the feed under the offscreen platform, while a heartbeat timer measures the
// longest the event loop was held (goal: 250 ms at most for each answer, and
// never more than the 1 MB line, which is the baseline of the run; the worst
// stall of an idle event loop in the same run shows what the machine's load
// adds):
// - streaming: the answer arrives at STREAM_BYTES_PER_MS in DELTA_SIZE pieces,
//   handed over by the clock as queued deltas pile up while the event loop is
//   held, then completes; measured until its last render is on screen;
// - reopening: the stored answer shown again in a new row (set_stored_text),
//   until the browser holds all of it;
// - narrowing: that row made a quarter narrower, so that the answer reflows
//   (a change of the panel's width; no goal, for information);
// - the session reopened in a feed (load_from_items of its question and
//   answer rows), until the answer is all in the browser.
// Afterwards the shown text (the browser's plain text) must hold every word
// of the answer, in order: whole_text_shown is 1 when it does.
#include "event_loop_heartbeat.h"
#include "ui/styles/feed_style.h"
#include "ui/widgets/answer_item.h"
#include "ui/widgets/chat_feed.h"
#include "widget_benchmark_main.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QRegularExpression>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>
#include <string>

namespace {

using quillora::AnswerItem;
using quillora::bench::Clock;
using quillora::bench::Heartbeat;
using quillora::bench::ms_since;

constexpr int FEED_WIDTH = 420;
constexpr double STREAM_BYTES_PER_MS = 256;
constexpr int DELTA_SIZE = 64;
// How long the event loop runs on after the last call, for what the row
// does a turn or a timer later.
constexpr int QUIET_MS = 300;
constexpr int GIVE_UP_MS = 600000;

// 50,000 list items.
std::string many_list_items() {
    std::string answer;
    for (int i = 0; i < 50000; ++i) answer += "- item " + std::to_string(i) + " of the list\n";
    return answer;
}

// A list nested 10,000 levels deep: every marker opens a list inside the item before.
std::string deep_list() {
    std::string answer;
    for (int i = 0; i < 10000; ++i) answer += "- ";
    return answer + "the deepest item\n";
}

// A block quote nested 10,000 levels deep.
std::string deep_quote() {
    std::string answer;
    for (int i = 0; i < 10000; ++i) answer += "> ";
    return answer + "the deepest line\n";
}

// One paragraph of 1 MB on a single line.
std::string long_line() {
    std::string answer;
    for (int i = 0; answer.size() < (1 << 20); ++i) answer += "word" + std::to_string(i) + " ";
    return answer + "\n";
}

// The words of a text, in order: its runs of letters and digits.
QStringList words_of(const QString& text) {
    static const QRegularExpression word(QStringLiteral("[A-Za-z0-9]+"));
    QStringList words;
    for (const QRegularExpressionMatch& match : word.globalMatch(text)) words.push_back(match.captured(0));
    return words;
}

// An answer row as wide as the feed, on screen, styled as the feed styles it.
struct ShownAnswer {
    QWidget window;
    AnswerItem* item = new AnswerItem(&window);
    ShownAnswer() {
        window.setStyleSheet(quillora::ui::styles::feed_style());
        window.resize(FEED_WIDTH, 600);
        item->setGeometry(0, 0, FEED_WIDTH, 600);
        window.show();
        run_for(50);
    }
    static void run_for(int ms) {
        const auto start = Clock::now();
        while (ms_since(start) < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    bool shows_every_word_of(const QString& answer) const {
        return words_of(item->browser()->toPlainText()) == words_of(answer);
    }
};

struct Stall {
    double worst_ms = 0;
    double total_ms = 0;
};

// Hands the answer over as a stream would, then completes it.
Stall stream(AnswerItem& item, const QString& answer) {
    Heartbeat heartbeat;
    const auto start = Clock::now();
    qsizetype sent = 0;
    QTimer producer;
    producer.setTimerType(Qt::PreciseTimer);
    producer.setInterval(1);
    QObject::connect(&producer, &QTimer::timeout, [&] {
        const auto due =
            std::min<qsizetype>(answer.size(), static_cast<qsizetype>(ms_since(start) * STREAM_BYTES_PER_MS));
        for (; sent < due; sent += DELTA_SIZE) item.append_delta(answer.mid(sent, DELTA_SIZE));
        if (sent >= answer.size()) {
            producer.stop();
            item.set_complete();
        }
    });
    producer.start();
    while (!(item.is_complete() && item.is_fully_shown()) && ms_since(start) < GIVE_UP_MS)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    ShownAnswer::run_for(QUIET_MS);
    heartbeat.stop();
    return {heartbeat.worst(), ms_since(start)};
}

// The feed made narrower with the shown answer in it: the answer reflows.
Stall narrow(ShownAnswer& shown) {
    Heartbeat heartbeat;
    const auto start = Clock::now();
    shown.window.resize(FEED_WIDTH * 3 / 4, 600);
    shown.item->setGeometry(0, 0, FEED_WIDTH * 3 / 4, 600);
    while (!shown.item->is_fully_shown() && ms_since(start) < GIVE_UP_MS)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    ShownAnswer::run_for(QUIET_MS);
    heartbeat.stop();
    return {heartbeat.worst(), ms_since(start)};
}

Stall reopen(AnswerItem& item, const QString& answer) {
    Heartbeat heartbeat;
    const auto start = Clock::now();
    item.set_stored_text(answer);
    while (!item.is_fully_shown() && ms_since(start) < GIVE_UP_MS)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    ShownAnswer::run_for(QUIET_MS);
    heartbeat.stop();
    return {heartbeat.worst(), ms_since(start)};
}

// The stored session of one question and its answer, opened in a shown feed.
Stall reopen_in_feed(const QString& answer) {
    quillora::ChatFeedWidget feed;
    feed.resize(FEED_WIDTH, 600);
    feed.show();
    ShownAnswer::run_for(50);
    quillora::ChatFeedItem question;
    question.item_type = quillora::FeedItemType::QUESTION;
    question.content = "What is on the list?";
    quillora::ChatFeedItem stored = question;
    stored.item_type = quillora::FeedItemType::ANSWER;
    stored.content = answer.toStdString();
    stored.thread_id = "thread";
    Heartbeat heartbeat;
    const auto start = Clock::now();
    feed.load_from_items({question, stored});
    const auto shown_whole = [&] {
        const quillora::QueryGroup* group = feed.query_group("thread");
        return !feed.loading() && group && group->answer_item()->is_fully_shown();
    };
    while (!shown_whole() && ms_since(start) < GIVE_UP_MS) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    ShownAnswer::run_for(QUIET_MS);
    heartbeat.stop();
    return {heartbeat.worst(), ms_since(start)};
}

template <class Make>
void BM_answer_stalls(benchmark::State& state, Make make) {
    const QString answer = QString::fromStdString(make());
    Stall streaming, reopening;
    double narrowing = 0;
    double feed_reopening = 0;
    bool whole_text = true;
    for (auto _ : state) {
        {
            ShownAnswer shown;
            const Stall took = stream(*shown.item, answer);
            streaming.worst_ms = std::max(streaming.worst_ms, took.worst_ms);
            streaming.total_ms = std::max(streaming.total_ms, took.total_ms);
            whole_text = whole_text && shown.shows_every_word_of(answer);
        }
        {
            ShownAnswer shown;
            const Stall took = reopen(*shown.item, answer);
            reopening.worst_ms = std::max(reopening.worst_ms, took.worst_ms);
            reopening.total_ms = std::max(reopening.total_ms, took.total_ms);
            whole_text = whole_text && shown.shows_every_word_of(answer);
            state.SetIterationTime(took.total_ms / 1000.0);
            narrowing = std::max(narrowing, narrow(shown).worst_ms);
            whole_text = whole_text && shown.shows_every_word_of(answer);
        }
        feed_reopening = std::max(feed_reopening, reopen_in_feed(answer).worst_ms);
    }
    state.counters["answer_kb"] = static_cast<double>(answer.size()) / 1024;
    state.counters["stream_worst_stall_ms"] = streaming.worst_ms;
    state.counters["stream_total_ms"] = streaming.total_ms;
    state.counters["reopen_worst_stall_ms"] = reopening.worst_ms;
    state.counters["narrow_worst_stall_ms"] = narrowing;
    state.counters["feed_reopen_worst_stall_ms"] = feed_reopening;
    state.counters["whole_text_shown"] = whole_text ? 1 : 0;
}

// The same heartbeat on an idle event loop for as long as the longest
// stream: what the machine's load alone makes of the worst stall.
void BM_baseline_idle_event_loop(benchmark::State& state) {
    double worst = 0;
    for (auto _ : state) {
        ShownAnswer shown;
        Heartbeat heartbeat;
        ShownAnswer::run_for(7000);
        heartbeat.stop();
        worst = std::max(worst, heartbeat.worst());
        state.SetIterationTime(7.0);
    }
    state.counters["idle_worst_stall_ms"] = worst;
}

}  // namespace

BENCHMARK(BM_baseline_idle_event_loop)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_answer_stalls, baseline_1mb_line, long_line)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_answer_stalls, list_of_50000_items, many_list_items)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_answer_stalls, list_nested_10000_deep, deep_list)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_answer_stalls, quote_nested_10000_deep, deep_quote)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return quillora::bench::run_widget_benchmarks(argc, argv); }
