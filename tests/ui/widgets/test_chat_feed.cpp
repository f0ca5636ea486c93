#include "ui/widgets/chat_feed.h"

#include "support/feed_inspection.h"

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QWidgetItem>
#include <QtTest>

#include <algorithm>

using namespace quillora;
using quillora::testing::natural_height;
using quillora::testing::row_at_view_top;
using quillora::testing::rows_in_view_right;
using quillora::testing::shown_text;
using quillora::testing::top_of;

Q_DECLARE_METATYPE(std::vector<quillora::ChatFeedItem>)

namespace {

ChatFeedItem stored(FeedItemType type, const std::string& content, std::optional<std::string> thread_id = std::nullopt,
                    const std::string& id = {}) {
    ChatFeedItem item;
    if (!id.empty()) item.id = id;
    item.session_id = "session";
    item.item_type = type;
    item.content = content;
    item.thread_id = std::move(thread_id);
    return item;
}

ChatFeedItem transcript(const std::string& content) { return stored(FeedItemType::TRANSCRIPT, content); }
ChatFeedItem question(const std::string& content) { return stored(FeedItemType::QUESTION, content); }
ChatFeedItem answer(const std::string& content, std::optional<std::string> thread_id,
                    const std::string& id = "row-id") {
    return stored(FeedItemType::ANSWER, content, std::move(thread_id), id);
}
ChatFeedItem status(const std::string& content) { return stored(FeedItemType::STATUS, content); }

// One word per row, whether or not it has a widget now: "transcript:<lines>",
// "question:<text>", or "group:<question or ->:<answer text>", with "+"
// after a complete answer.
QStringList describe(const ChatFeedWidget& feed) {
    QStringList rows;
    for (int i = 0; i < feed.row_count(); ++i) {
        const ChatFeedWidget::RowContent row = feed.row_content(i);
        if (row.type == &TranscriptItem::staticMetaObject) {
            rows << QStringLiteral("transcript:%1").arg(parse_transcript_lines(row.text).size());
        } else if (row.type == &QuestionItem::staticMetaObject) {
            rows << QStringLiteral("question:") + row.text;
        } else if (row.type == &QueryGroup::staticMetaObject) {
            rows << QStringLiteral("group:") + (row.question.isEmpty() ? QStringLiteral("-") : row.question) +
                        QLatin1Char(':') + row.answer + (row.answer_complete ? QStringLiteral("+") : QString());
        } else {
            rows << QString::fromLatin1(row.type->className());
        }
    }
    return rows;
}

// What the widgets of the rows that have one show, in the words of describe().
QStringList describe_widgets(const ChatFeedWidget& feed) {
    QStringList rows;
    for (QWidget* row : feed.items()) {
        if (auto* block = qobject_cast<TranscriptItem*>(row)) {
            rows << QStringLiteral("transcript:%1").arg(block->line_labels().size());
        } else if (auto* lone = qobject_cast<QuestionItem*>(row)) {
            rows << QStringLiteral("question:") + lone->text_label()->text();
        } else if (auto* group = qobject_cast<QueryGroup*>(row)) {
            const auto* asked = qobject_cast<QuestionItem*>(group->rows().front());
            AnswerItem* shown = group->answer_item();
            rows << QStringLiteral("group:") + (asked ? asked->text_label()->text() : QStringLiteral("-")) +
                        QLatin1Char(':') + shown->get_text() + (shown->is_complete() ? QStringLiteral("+") : QString());
        } else {
            rows << QString::fromLatin1(row->metaObject()->className());
        }
    }
    return rows;
}

// The rows that have a widget, by their place in the feed.
std::vector<int> rows_with_widgets(const ChatFeedWidget& feed) {
    std::vector<int> rows;
    for (int i = 0; i < feed.row_count(); ++i)
        if (feed.row_widget(i)) rows.push_back(i);
    return rows;
}

// Lets posted layout requests run until the feed stops changing.
void settle() {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

// A long stored session tagged `tag`: four transcript lines, then a question
// answered under the thread id "<tag>-<n>", over and over; with what
// describe() shows for it.
struct StoredSession {
    std::vector<ChatFeedItem> rows;
    QStringList shown;
    StoredSession(int blocks, const std::string& tag) {
        for (int n = 0; n < blocks; ++n) {
            const std::string number = std::to_string(n);
            if (n % 5 == 4) {
                rows.push_back(question(tag + " question " + number));
                rows.push_back(
                    answer("**" + tag + "** answer " + number + "\n\n- a point\n- another", tag + "-" + number));
                shown << QString::fromStdString("group:" + tag + " question " + number + ":**" + tag + "** answer " +
                                                number + "\n\n- a point\n- another+");
            } else {
                rows.push_back(transcript("You: " + tag + " line " + number + " about the plan\nOther: " + tag));
                shown << QStringLiteral("transcript:2");
            }
        }
    }
};

// Scrolls the feed from its top to its bottom half a screen at a time and
// checks that every row, as it comes into view, stands 6 pixels below the one
// above it and shows what describe() says of it; ends at the bottom.
void check_every_row_in_turn(ChatFeedWidget& feed) {
    QScrollBar* bar = feed.scroll_area()->verticalScrollBar();
    const QStringList expected = describe(feed);
    std::vector<bool> stacked(static_cast<std::size_t>(std::max(0, feed.row_count() - 1)));
    std::vector<bool> seen(static_cast<std::size_t>(feed.row_count()));
    for (int value = 0;; value += std::max(1, feed.scroll_area()->viewport()->height() / 2)) {
        bar->setValue(std::min(value, bar->maximum()));
        settle();
        const std::vector<int> made = rows_with_widgets(feed);
        const QStringList shown = describe_widgets(feed);
        QVERIFY(rows_in_view_right(feed));
        for (std::size_t j = 0; j < made.size(); ++j) {
            QCOMPARE(shown[static_cast<qsizetype>(j)], expected[made[j]]);
            seen[static_cast<std::size_t>(made[j])] = true;
            if (j + 1 == made.size() || made[j + 1] != made[j] + 1) continue;
            QWidget* row = feed.row_widget(made[j]);
            QWidget* next = feed.row_widget(made[j + 1]);
            QCOMPARE(top_of(next, feed), top_of(row, feed) + row->height() + 6);
            stacked[static_cast<std::size_t>(made[j])] = true;
        }
        if (bar->value() >= bar->maximum()) break;
    }
    QVERIFY(std::all_of(seen.begin(), seen.end(), [](bool each) { return each; }));
    QVERIFY(std::all_of(stacked.begin(), stacked.end(), [](bool each) { return each; }));
}

constexpr int LOAD_TIMEOUT_MS = 30000;

// A feed in a window of its own, shown and laid out.
struct ShownFeed {
    ChatFeedWidget feed;
    ShownFeed() {
        feed.resize(400, 300);
        feed.show();
        QVERIFY(QTest::qWaitForWindowExposed(&feed));
    }
    QScrollBar* bar() const { return feed.scroll_area()->verticalScrollBar(); }
    // Enough transcript rows that the feed scrolls.
    void fill(int rows = 40) {
        for (int i = 0; i < rows; ++i) feed.add_transcript(QStringLiteral("You: line %1\nOther: reply %1").arg(i));
        settle();
    }
};

}  // namespace

class TestChatFeed : public QObject {
    Q_OBJECT

private slots:
    void a_new_feed_is_empty_and_follows();
    void rows_stack_in_call_order_six_pixels_apart_at_the_top();
    void many_rows_keep_their_order_and_spacing();
    void groups_hold_their_question_only_when_there_is_one();
    void a_status_line_of_its_own_joins_no_group();
    void a_second_group_under_one_id_takes_the_thread_keyed_calls();
    void calls_for_an_unknown_or_forgotten_thread_change_nothing();
    void thread_keyed_calls_reach_the_group();
    void the_feed_follows_new_rows_within_the_threshold_data();
    void the_feed_follows_new_rows_within_the_threshold();
    void scrolling_back_near_the_bottom_follows_again();
    void nothing_moves_the_view_while_the_user_is_scrolled_up();
    void a_feed_cleared_at_the_top_does_not_follow_its_new_rows();
    void clearing_removes_every_row_and_group();
    void stored_rows_rebuild_the_feed_data();
    void stored_rows_rebuild_the_feed();
    void a_stored_answer_gets_no_links_to_cited_files();
    void a_long_session_shows_its_newest_rows_at_once_and_the_rest_in_slices();
    void a_user_who_scrolls_up_during_a_load_keeps_the_rows_in_view();
    void clearing_or_loading_mid_load_drops_the_old_session_data();
    void clearing_or_loading_mid_load_drops_the_old_session();
    void rows_added_during_a_load_go_below_the_stored_ones();
    void a_long_cleared_feed_is_hidden_at_once_and_deleted_soon();
    void a_new_width_lays_out_the_rows_in_view_at_once_and_the_rest_in_slices();
    void a_question_out_of_view_goes_on_in_its_group();
    void a_rating_row_that_faded_out_leaves_the_feed();
};

void TestChatFeed::a_new_feed_is_empty_and_follows() {
    ChatFeedWidget feed;
    QVERIFY(feed.items().empty());
    QCOMPARE(feed.row_count(), 0);
    QVERIFY(!feed.query_group("t"));
    QVERIFY(!feed.user_scrolled_up());
    feed.clear_feed();
    QVERIFY(feed.items().empty());
    QCOMPARE(feed.scroll_area()->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QVERIFY(feed.scroll_area()->widgetResizable());
}

void TestChatFeed::rows_stack_in_call_order_six_pixels_apart_at_the_top() {
    ShownFeed shown;
    ChatFeedWidget& feed = shown.feed;
    QWidget* block = feed.add_transcript(QStringLiteral("You: hello"));
    QWidget* lone = feed.add_question(QStringLiteral("What is due?"));
    QWidget* group = feed.add_query_group("t1", QStringLiteral("And then?"));
    QWidget* export_row = feed.add_export_item();
    QWidget* rating_row = feed.add_feedback_item();
    settle();
    const std::vector<QWidget*> rows = {block, lone, group, export_row, rating_row};
    QCOMPARE(feed.items(), rows);
    QCOMPARE(top_of(rows[0], feed), 0);
    for (std::size_t i = 1; i < rows.size(); ++i)
        QCOMPARE(top_of(rows[i], feed), top_of(rows[i - 1], feed) + rows[i - 1]->height() + 6);
    QVERIFY(!shown.bar()->isVisible());
    QVERIFY(!feed.scroll_area()->horizontalScrollBar()->isVisible());
}

void TestChatFeed::many_rows_keep_their_order_and_spacing() {
    ShownFeed shown;
    shown.fill(150);
    QCOMPARE(shown.feed.row_count(), 150);
    for (int i = 0; i < 150; ++i)
        QCOMPARE(shown.feed.row_content(i).text, QStringLiteral("You: line %1\nOther: reply %1").arg(i));
    // Only the rows in or near the view have widgets.
    QVERIFY(shown.feed.items().size() < 100);
    check_every_row_in_turn(shown.feed);
    QVERIFY(shown.bar()->isVisible());
    QVERIFY(!shown.feed.scroll_area()->horizontalScrollBar()->isVisible());
    QCOMPARE(shown.bar()->value(), shown.bar()->maximum());
}

void TestChatFeed::groups_hold_their_question_only_when_there_is_one() {
    ChatFeedWidget feed;
    QueryGroup* asked = feed.add_query_group("a", QStringLiteral("Why?"));
    QCOMPARE(asked->rows().size(), std::size_t(2));
    QVERIFY(qobject_cast<QuestionItem*>(asked->rows().front()));
    QCOMPARE(asked->rows().back(), asked->answer_item());

    QueryGroup* silent = feed.add_query_group("b", QString());
    QCOMPARE(silent->rows(), (std::vector<QWidget*>{silent->answer_item()}));

    AnswerItem* answer = feed.add_answer("c");
    QCOMPARE(feed.query_group("c")->answer_item(), answer);
    QCOMPARE(feed.query_group("c")->rows().size(), std::size_t(1));
    QCOMPARE(feed.items().size(), std::size_t(3));
}

void TestChatFeed::a_status_line_of_its_own_joins_no_group() {
    ChatFeedWidget feed;
    QueryGroup* group = feed.add_query_group("t", QStringLiteral("Why?"));
    StatusItem* line = feed.add_status(QStringLiteral("Export failed: <b>disk</b> full"));
    QCOMPARE(feed.items(), (std::vector<QWidget*>{group, line}));
    QCOMPARE(line->text(), QStringLiteral("Export failed: <b>disk</b> full"));
    QCOMPARE(group->rows().size(), std::size_t(2));
    // The group's own status line is another one.
    feed.update_status("t", QStringLiteral("Thinking..."));
    QCOMPARE(line->text(), QStringLiteral("Export failed: <b>disk</b> full"));
}

void TestChatFeed::a_second_group_under_one_id_takes_the_thread_keyed_calls() {
    ChatFeedWidget feed;
    QueryGroup* first = feed.add_query_group("t", QStringLiteral("one"));
    QueryGroup* second = feed.add_query_group("t", QStringLiteral("two"));
    QCOMPARE(feed.items(), (std::vector<QWidget*>{first, second}));
    feed.append_answer_delta("t", QStringLiteral("reply"));
    feed.set_answer_complete("t");
    feed.update_status("t", QStringLiteral("Working..."));
    QCOMPARE(second->answer_item()->get_text(), QStringLiteral("reply"));
    QVERIFY(second->status_item());
    QCOMPARE(first->answer_item()->get_text(), QString());
    QVERIFY(!first->status_item());
    QVERIFY(!first->answer_item()->is_complete());
}

void TestChatFeed::calls_for_an_unknown_or_forgotten_thread_change_nothing() {
    ShownFeed shown;
    ChatFeedWidget& feed = shown.feed;
    feed.add_query_group("old", QStringLiteral("q"));
    feed.clear_feed();
    shown.fill();
    const int value = shown.bar()->value();
    const QStringList before = describe(feed);
    for (const std::string& id : {std::string("old"), std::string("never")}) {
        feed.append_answer_delta(id, QStringLiteral("late"));
        feed.set_answer_complete(id);
        feed.update_status(id, QStringLiteral("late"));
        feed.remove_status(id);
        QCOMPARE(feed.add_tool_call(id, {"late", {}}), nullptr);
    }
    settle();
    QCOMPARE(describe(feed), before);
    QCOMPARE(shown.bar()->value(), value);
}

void TestChatFeed::thread_keyed_calls_reach_the_group() {
    ChatFeedWidget feed;
    QueryGroup* group = feed.add_query_group("t", QStringLiteral("q"));
    feed.update_status("t", QStringLiteral("Searching files..."));
    QCOMPARE(group->status_item()->text(), QStringLiteral("Searching files..."));
    ToolCallItem* card = feed.add_tool_call("t", {"Searched", {}});
    QVERIFY(card);
    QCOMPARE(card->parentWidget(), group);
    feed.remove_status("t");
    QVERIFY(!group->status_item());
    feed.append_answer_delta("t", QStringLiteral("See "));
    feed.append_answer_delta("t", QStringLiteral("[it](a.pdf)"));
    FileReference reference;
    reference.display_name = "a.pdf";
    reference.filepath = "/d/a.pdf";
    feed.set_answer_complete("t", {reference});
    QCOMPARE(group->answer_item()->get_text(), QStringLiteral("See [it](a.pdf)"));
    QVERIFY(group->answer_item()->shown_html().contains(QStringLiteral("<a href=\"file:///d/a.pdf\">it</a>")));
}

void TestChatFeed::the_feed_follows_new_rows_within_the_threshold_data() {
    QTest::addColumn<int>("above_bottom");
    QTest::addColumn<bool>("follows");
    QTest::newRow("at the bottom") << 0 << true;
    QTest::newRow("20 pixels above") << ChatFeedWidget::FOLLOW_THRESHOLD_PX << true;
    QTest::newRow("21 pixels above") << ChatFeedWidget::FOLLOW_THRESHOLD_PX + 1 << false;
    QTest::newRow("far above") << 400 << false;
}

void TestChatFeed::the_feed_follows_new_rows_within_the_threshold() {
    QFETCH(int, above_bottom);
    QFETCH(bool, follows);
    ShownFeed shown;
    shown.fill();
    QCOMPARE(shown.bar()->value(), shown.bar()->maximum());
    const int old_maximum = shown.bar()->maximum();
    shown.bar()->setValue(old_maximum - above_bottom);
    QCOMPARE(shown.feed.user_scrolled_up(), !follows);

    shown.feed.add_transcript(QStringLiteral("Other: one more"));
    settle();
    QVERIFY(shown.bar()->maximum() > old_maximum);
    QCOMPARE(shown.bar()->value(), follows ? shown.bar()->maximum() : old_maximum - above_bottom);
}

void TestChatFeed::scrolling_back_near_the_bottom_follows_again() {
    ShownFeed shown;
    shown.fill();
    shown.bar()->setValue(0);
    shown.feed.add_transcript(QStringLiteral("Other: unseen"));
    settle();
    QCOMPARE(shown.bar()->value(), 0);

    shown.bar()->setValue(shown.bar()->maximum() - 10);
    QVERIFY(!shown.feed.user_scrolled_up());
    shown.feed.add_transcript(QStringLiteral("Other: seen"));
    settle();
    QCOMPARE(shown.bar()->value(), shown.bar()->maximum());
}

void TestChatFeed::nothing_moves_the_view_while_the_user_is_scrolled_up() {
    ShownFeed shown;
    ChatFeedWidget& feed = shown.feed;
    feed.add_query_group("t", QStringLiteral("A question"));
    shown.fill();
    shown.bar()->setValue(100);
    QVERIFY(feed.user_scrolled_up());

    feed.add_query_group("u", QStringLiteral("Another"));
    feed.update_status("u", QStringLiteral("Generating..."));
    feed.add_tool_call("u", {"Searched files", {{"query", "x"}}});
    for (int i = 0; i < 30; ++i) feed.append_answer_delta("u", QStringLiteral("More text that streams in. "));
    feed.add_transcript(QStringLiteral("You: still talking"));
    feed.set_answer_complete("u");
    settle();
    QTest::qWait(AnswerItem::RENDER_INTERVAL_MS * 2);
    settle();
    QCOMPARE(shown.bar()->value(), 100);
}

void TestChatFeed::a_feed_cleared_at_the_top_does_not_follow_its_new_rows() {
    ShownFeed shown;
    shown.fill();
    shown.bar()->setValue(0);
    QVERIFY(shown.feed.user_scrolled_up());
    shown.feed.clear_feed();
    settle();
    QCOMPARE(shown.bar()->value(), 0);
    shown.fill();
    QCOMPARE(shown.bar()->value(), 0);
    QVERIFY(shown.feed.user_scrolled_up());
}

void TestChatFeed::clearing_removes_every_row_and_group() {
    ShownFeed shown;
    ChatFeedWidget& feed = shown.feed;
    QPointer<QWidget> group = feed.add_query_group("t", QStringLiteral("q"));
    QPointer<QWidget> row = feed.add_transcript(QStringLiteral("You: x"));
    settle();
    feed.clear_feed();
    QVERIFY(feed.items().empty());
    QCOMPARE(feed.row_count(), 0);
    QVERIFY(!feed.query_group("t"));
    QVERIFY(!group->isVisible());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!group);
    QVERIFY(!row);
    feed.add_question(QStringLiteral("after"));
    QCOMPARE(describe(feed), QStringList{QStringLiteral("question:after")});
}

void TestChatFeed::stored_rows_rebuild_the_feed_data() {
    QTest::addColumn<std::vector<ChatFeedItem>>("rows");
    QTest::addColumn<QStringList>("shown");
    QTest::addColumn<QStringList>("keys");  // thread ids that reach a group, in feed order

    QTest::newRow("nothing") << std::vector<ChatFeedItem>{} << QStringList{} << QStringList{};
    QTest::newRow("transcript, question, answer")
        << std::vector{transcript("You: hi\nOther: hello"), question("What now?"), answer("Next steps.", "t")}
        << QStringList{"transcript:2", "group:What now?:Next steps.+"} << QStringList{"t"};
    QTest::newRow("question, question, answer")
        << std::vector{question("first"), question("second"), answer("reply", "t")}
        << QStringList{"question:first", "group:second:reply+"} << QStringList{"t"};
    QTest::newRow("question last") << std::vector{transcript("You: a"), question("unanswered")}
                                   << QStringList{"transcript:1", "question:unanswered"} << QStringList{};
    QTest::newRow("question then transcript")
        << std::vector{question("q"), transcript("Other: b"), answer("late", "t")}
        << QStringList{"question:q", "transcript:1", "group:-:late+"} << QStringList{"t"};
    QTest::newRow("answer without thread id is keyed by its row id")
        << std::vector{answer("alone", std::nullopt, "row-7")} << QStringList{"group:-:alone+"} << QStringList{"row-7"};
    QTest::newRow("answer with an empty thread id is keyed by its row id")
        << std::vector{question("q"), answer("a", std::string(), "row-8")} << QStringList{"group:q:a+"}
        << QStringList{"row-8"};
    QTest::newRow("empty answer") << std::vector{question("q"), answer("", "t")} << QStringList{"group:q:+"}
                                  << QStringList{"t"};
    QTest::newRow("empty question before an answer gives a group without question")
        << std::vector{question(""), answer("a", "t")} << QStringList{"group:-:a+"} << QStringList{"t"};
    QTest::newRow("a lone empty question") << std::vector{question("")} << QStringList{"question:"} << QStringList{};
    QTest::newRow("status rows are skipped") << std::vector{status("Working..."), transcript("You: x"), status("Done")}
                                             << QStringList{"transcript:1"} << QStringList{};
    QTest::newRow("two answers in a row") << std::vector{question("q"), answer("one", "t1"), answer("two", "t2")}
                                          << QStringList{"group:q:one+", "group:-:two+"} << QStringList{"t1", "t2"};
}

void TestChatFeed::stored_rows_rebuild_the_feed() {
    QFETCH(std::vector<ChatFeedItem>, rows);
    QFETCH(QStringList, shown);
    QFETCH(QStringList, keys);
    ChatFeedWidget feed;
    feed.add_query_group("before", QStringLiteral("left over"));
    feed.load_from_items(rows);
    QCOMPARE(describe(feed), shown);
    QVERIFY(!feed.query_group("before"));
    std::vector<int> groups;
    for (int i = 0; i < feed.row_count(); ++i)
        if (feed.row_content(i).type == &QueryGroup::staticMetaObject) groups.push_back(i);
    QCOMPARE(groups.size(), std::size_t(keys.size()));
    for (qsizetype i = 0; i < keys.size(); ++i) {
        QueryGroup* reached = feed.query_group(keys[i].toStdString());
        QVERIFY(reached);
        QCOMPARE(static_cast<QWidget*>(reached), feed.row_widget(groups[static_cast<std::size_t>(i)]));
    }
    // The widgets the groups got show what their rows say.
    QCOMPARE(describe_widgets(feed), shown.filter(QStringLiteral("group:")));
}

void TestChatFeed::a_stored_answer_gets_no_links_to_cited_files() {
    ChatFeedWidget feed;
    feed.load_from_items({question("Where?"), answer("In [the plan](Plan Q3.pdf).", "t")});
    AnswerItem* shown = feed.query_group("t")->answer_item();
    QVERIFY(shown->is_complete());
    QVERIFY(shown->shown_html().contains(QStringLiteral("<a href=\"Plan Q3.pdf\">the plan</a>")));
    QVERIFY(!shown->shown_html().contains(QStringLiteral("file:")));
}

void TestChatFeed::a_long_session_shows_its_newest_rows_at_once_and_the_rest_in_slices() {
    ShownFeed shown;
    ChatFeedWidget& feed = shown.feed;
    const StoredSession session(400, "s");
    feed.load_from_items(session.rows);
    // Every row is there on return; the newest, enough to fill the view,
    // with their widgets; the heights of the others follow in slices.
    QVERIFY(feed.loading());
    QCOMPARE(describe(feed), session.shown);
    const std::vector<int> made = rows_with_widgets(feed);
    QVERIFY(made.size() > 5 && made.size() < std::size_t(session.shown.size()) / 2);
    QCOMPARE(made.back(), feed.row_count() - 1);
    QCOMPARE(describe_widgets(feed), session.shown.mid(made.front(), static_cast<qsizetype>(made.size())));
    for (const std::string key : {"s-4", "s-199", "s-399"}) QVERIFY(feed.query_group(key));
    settle();
    QCOMPARE(shown.bar()->value(), shown.bar()->maximum());
    QVERIFY(shown.bar()->maximum() > 0);

    QTRY_VERIFY_WITH_TIMEOUT(!feed.loading(), LOAD_TIMEOUT_MS);
    QCOMPARE(describe(feed), session.shown);
    QTest::qWait(AnswerItem::RENDER_INTERVAL_MS);
    settle();
    QCOMPARE(shown.bar()->value(), shown.bar()->maximum());
    QVERIFY(!feed.user_scrolled_up());
    check_every_row_in_turn(feed);
}

void TestChatFeed::a_user_who_scrolls_up_during_a_load_keeps_the_rows_in_view() {
    ShownFeed shown;
    ChatFeedWidget& feed = shown.feed;
    feed.load_from_items(StoredSession(400, "s").rows);
    settle();
    QVERIFY(feed.loading());
    // Well above the bottom: the rows below still fitting their answers may
    // bring the bottom a little closer.
    QVERIFY(shown.bar()->maximum() > 600);
    shown.bar()->setValue(shown.bar()->maximum() / 2);
    QVERIFY(feed.user_scrolled_up());
    QWidget* row = row_at_view_top(feed);
    QVERIFY(row);
    const QString text = shown_text(row);
    const int offset = top_of(row, feed) - shown.bar()->value();

    QTRY_VERIFY_WITH_TIMEOUT(!feed.loading(), LOAD_TIMEOUT_MS);
    QTest::qWait(AnswerItem::RENDER_INTERVAL_MS);
    settle();
    QVERIFY(feed.user_scrolled_up());
    QCOMPARE(row_at_view_top(feed), row);
    QCOMPARE(shown_text(row), text);
    QCOMPARE(top_of(row, feed) - shown.bar()->value(), offset);
    QVERIFY(shown.bar()->value() > 1000);  // the older rows stand above it
}

void TestChatFeed::clearing_or_loading_mid_load_drops_the_old_session_data() {
    QTest::addColumn<bool>("load_another");
    QTest::newRow("clear_feed") << false;
    QTest::newRow("load_from_items") << true;
}

void TestChatFeed::clearing_or_loading_mid_load_drops_the_old_session() {
    QFETCH(bool, load_another);
    ShownFeed shown;
    ChatFeedWidget& feed = shown.feed;
    feed.load_from_items(StoredSession(400, "old").rows);
    settle();
    QVERIFY(feed.loading());
    std::vector<QPointer<QWidget>> old_rows;
    for (QWidget* row : feed.items()) old_rows.emplace_back(row);

    const StoredSession next(30, "new");
    if (load_another) {
        feed.load_from_items(next.rows);
    } else {
        feed.clear_feed();
    }
    for (const QPointer<QWidget>& row : old_rows) QVERIFY(row && !row->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(!feed.loading(), LOAD_TIMEOUT_MS);
    QTRY_VERIFY(std::none_of(old_rows.begin(), old_rows.end(), [](const QPointer<QWidget>& row) { return row; }));
    QTest::qWait(100);
    settle();
    QCOMPARE(describe(feed), load_another ? next.shown : QStringList());
    for (QWidget* row : feed.items())
        QVERIFY2(!shown_text(row).contains(QStringLiteral("old")), qPrintable(shown_text(row)));
    for (const std::string key : {"old-4", "old-199", "old-399"}) QVERIFY(!feed.query_group(key));
    QCOMPARE(bool(feed.query_group("new-29")), load_another);
}

void TestChatFeed::rows_added_during_a_load_go_below_the_stored_ones() {
    ShownFeed shown;
    ChatFeedWidget& feed = shown.feed;
    const StoredSession session(300, "s");
    feed.load_from_items(session.rows);
    QVERIFY(feed.loading());
    QWidget* line = feed.add_transcript(QStringLiteral("You: said while loading"));
    // Under the id of the oldest stored group, far out of view: the later group keeps it.
    QueryGroup* live = feed.add_query_group("s-4", QStringLiteral("asked while loading"));
    QWidget* export_row = feed.add_export_item();

    QTRY_VERIFY_WITH_TIMEOUT(!feed.loading(), LOAD_TIMEOUT_MS);
    const int rows = feed.row_count();
    QCOMPARE(rows, static_cast<int>(session.shown.size() + 3));
    QCOMPARE((std::vector<QWidget*>{feed.row_widget(rows - 3), feed.row_widget(rows - 2), feed.row_widget(rows - 1)}),
             (std::vector<QWidget*>{line, live, export_row}));
    QCOMPARE(describe(feed).mid(0, session.shown.size()), session.shown);
    QCOMPARE(feed.query_group("s-4"), live);
    QVERIFY(feed.query_group("s-9") && feed.query_group("s-9") != live);
    settle();
    QCOMPARE(shown.bar()->value(), shown.bar()->maximum());
}

void TestChatFeed::a_long_cleared_feed_is_hidden_at_once_and_deleted_soon() {
    ShownFeed shown;
    shown.fill(300);
    const std::vector<QWidget*> rows = shown.feed.items();
    std::vector<QPointer<QWidget>> watched(rows.begin(), rows.end());
    shown.feed.clear_feed();
    QVERIFY(shown.feed.items().empty());
    QCOMPARE(shown.feed.row_count(), 0);
    for (const QPointer<QWidget>& row : watched) QVERIFY(row && !row->isVisible());
    QTRY_VERIFY(std::none_of(watched.begin(), watched.end(), [](const QPointer<QWidget>& row) { return row; }));
    shown.feed.add_question(QStringLiteral("after"));
    QCOMPARE(describe(shown.feed), QStringList{QStringLiteral("question:after")});
}

void TestChatFeed::a_new_width_lays_out_the_rows_in_view_at_once_and_the_rest_in_slices() {
    ShownFeed shown;
    ChatFeedWidget& feed = shown.feed;
    const StoredSession session(400, "s");
    feed.load_from_items(session.rows);
    QTRY_VERIFY_WITH_TIMEOUT(!feed.loading(), LOAD_TIMEOUT_MS);
    settle();
    shown.bar()->setValue(shown.bar()->maximum() / 2);
    QWidget* row = row_at_view_top(feed);
    const int offset = top_of(row, feed) - shown.bar()->value();
    const int wide = feed.width();

    for (const int width : {wide - 120, wide}) {
        feed.resize(width, feed.height());
        QCoreApplication::sendPostedEvents();
        // The rows in view stand right at once, the view on the same row;
        // the new width's others are measured in slices.
        QVERIFY(rows_in_view_right(feed));
        QCOMPARE(row_at_view_top(feed), row);
        QCOMPARE(top_of(row, feed) - shown.bar()->value(), offset);
        QCOMPARE(feed.loading(), width != wide);  // the first width's heights are remembered
        QTRY_VERIFY_WITH_TIMEOUT(!feed.loading(), LOAD_TIMEOUT_MS);
        settle();
        QCOMPARE(row_at_view_top(feed), row);
        QCOMPARE(top_of(row, feed) - shown.bar()->value(), offset);
        QVERIFY(feed.user_scrolled_up());
    }
    QCOMPARE(describe(feed), session.shown);
    check_every_row_in_turn(feed);
}

void TestChatFeed::a_question_out_of_view_goes_on_in_its_group() {
    ShownFeed shown;
    ChatFeedWidget& feed = shown.feed;
    QueryGroup* group = feed.add_query_group("t", QStringLiteral("Asked early"));
    ToolCallItem* card = feed.add_tool_call("t", {"Searched files", {{"query", "x"}}});
    QTest::mouseClick(card, Qt::LeftButton, Qt::KeyboardModifiers(), QPoint(20, 10));
    QVERIFY(card->is_expanded());
    shown.fill(200);
    QVERIFY(top_of(group, feed) + group->height() < shown.bar()->value());  // far above the view
    const QPointer<QueryGroup> kept = group;
    for (int i = 0; i < 20; ++i) feed.append_answer_delta("t", QStringLiteral("More of the answer %1. ").arg(i));
    feed.update_status("t", QStringLiteral("Thinking..."));
    QTest::qWait(AnswerItem::RENDER_INTERVAL_MS * 2);
    settle();
    shown.bar()->setValue(0);
    settle();
    QVERIFY(kept);
    QCOMPARE(feed.query_group("t"), group);
    QVERIFY(card->is_expanded());
    QVERIFY(group->answer_item()->get_text().endsWith(QStringLiteral("More of the answer 19. ")));
    QCOMPARE(group->status_item()->text(), QStringLiteral("Thinking..."));
    feed.set_answer_complete("t");
    settle();
    QCOMPARE(feed.row_content(0).answer, group->answer_item()->get_text());
    QVERIFY(feed.row_content(0).answer_complete);
    check_every_row_in_turn(feed);
}

void TestChatFeed::a_rating_row_that_faded_out_leaves_the_feed() {
    ShownFeed shown;
    ChatFeedWidget& feed = shown.feed;
    shown.fill(10);
    QPointer<FeedbackItem> rating = feed.add_feedback_item();
    QWidget* export_row = feed.add_export_item();
    settle();
    QCOMPARE(feed.row_count(), 12);
    const int export_top = top_of(export_row, feed);
    rating->close_button()->click();
    QTRY_VERIFY(!rating);
    settle();
    QCOMPARE(feed.row_count(), 11);
    QCOMPARE(feed.row_widget(10), export_row);
    QVERIFY(top_of(export_row, feed) < export_top);  // it moved up into the row's place
    QVERIFY(rows_in_view_right(feed));
}

QTEST_MAIN(TestChatFeed)
#include "test_chat_feed.moc"
