#include "ui/widgets/chat_feed.h"

#include "support/feed_inspection.h"
#include "support/screenshots.h"

#include <QScrollArea>
#include <QScrollBar>
#include <QTextDocument>
#include <QtTest>

using namespace quillora;
using quillora::testing::natural_height;
using quillora::testing::row_at_view_top;
using quillora::testing::rows_in_view_right;
using quillora::testing::top_of;

namespace {

// Every paragraph or list item of a long answer ends with this, once.
const QString MARK = QStringLiteral(" of the long answer");

QString long_paragraphs(int count) {
    QString text;
    for (int i = 0; i < count; ++i)
        text += QStringLiteral("Paragraph %1 has **bold** words, `code` and enough text to wrap once%2.\n\n")
                    .arg(i)
                    .arg(MARK);
    return text;
}

QString long_list(int count) {
    QString text;
    for (int i = 0; i < count; ++i) text += QStringLiteral("- item %1%2\n").arg(i).arg(MARK);
    return text;
}

// The long answers: a few hundred KB and a megabyte of paragraphs, a list of
// 50,000 items; with the number of paragraphs or items.
struct LongAnswer {
    const char* name;
    QString text;
    int parts;
};
const std::vector<LongAnswer>& long_answers() {
    static const std::vector<LongAnswer> answers = {
        {"300 KB of paragraphs", long_paragraphs(3600), 3600},
        {"1 MB of paragraphs", long_paragraphs(12500), 12500},
        {"a list of 50,000 items", long_list(50000), 50000},
    };
    return answers;
}

ChatFeedItem stored(FeedItemType type, const QString& content, const std::string& id) {
    ChatFeedItem item;
    item.id = id;
    item.session_id = "session";
    item.item_type = type;
    item.content = content.toStdString();
    if (type == FeedItemType::ANSWER) item.thread_id = id;
    return item;
}

QString transcript_text(int i) { return QStringLiteral("You: line %1\nOther: reply %1").arg(i); }

// A feed in a window of its own, shown and laid out.
struct ShownFeed {
    ChatFeedWidget feed;
    ShownFeed() {
        feed.resize(400, 300);
        feed.show();
        QVERIFY(QTest::qWaitForWindowExposed(&feed));
    }
    QScrollBar* bar() const { return feed.scroll_area()->verticalScrollBar(); }
    int view_height() const { return feed.scroll_area()->viewport()->height(); }
};

constexpr int FILL_TIMEOUT_MS = 120000;

// How many paragraphs or items of the answer its browser shows.
int parts_shown(const AnswerItem& answer) {
    return static_cast<int>(answer.browser()->document()->toPlainText().count(MARK));
}

// Whether the group stands at the feed's width as tall as it wants to be,
// its answer as tall as its whole document, the row below it (when it has a
// widget) ITEM_SPACING pixels below it.
bool group_fits(ChatFeedWidget& feed, QueryGroup* group, int row) {
    AnswerItem* answer = group->answer_item();
    const int document_height = static_cast<int>(answer->browser()->document()->size().height());
    if (group->width() != feed.scroll_area()->widget()->width()) return false;
    if (group->height() != natural_height(group, group->width())) return false;
    if (answer->browser()->height() < document_height) return false;
    if (row + 1 >= feed.row_count())
        return top_of(group, feed) + group->height() == feed.scroll_area()->widget()->height();
    QWidget* next = feed.row_widget(row + 1);
    return !next || top_of(next, feed) == top_of(group, feed) + group->height() + ChatFeedWidget::ITEM_SPACING;
}

// The view's place: a row and the offset of its top from the view's top.
struct ViewPlace {
    QWidget* row = nullptr;
    int offset = 0;
    static ViewPlace of(const ChatFeedWidget& feed) {
        QWidget* row = row_at_view_top(feed);
        return {row, row ? top_of(row, feed) - feed.scroll_area()->verticalScrollBar()->value() : 0};
    }
    bool operator==(const ViewPlace&) const = default;
};

}  // namespace

namespace QTest {
template <>
char* toString(const ViewPlace& place) {
    return qstrdup(
        QStringLiteral("row %1 at %2").arg(quintptr(place.row), 0, 16).arg(place.offset).toUtf8().constData());
}
}  // namespace QTest

class TestChatFeedLongAnswers : public QObject {
    Q_OBJECT

private slots:
    void a_streamed_long_answer_fits_its_row_once_it_is_in_data();
    void a_streamed_long_answer_fits_its_row_once_it_is_in();
    void a_reopened_long_answer_fits_its_row_and_keeps_the_view_data();
    void a_reopened_long_answer_fits_its_row_and_keeps_the_view();
};

void TestChatFeedLongAnswers::a_streamed_long_answer_fits_its_row_once_it_is_in_data() {
    QTest::addColumn<QString>("answer");
    QTest::addColumn<int>("parts");
    QTest::addColumn<bool>("scrolled_up");
    for (const bool scrolled_up : {false, true})
        for (const LongAnswer& answer : long_answers())
            QTest::addRow("%s, %s", scrolled_up ? "scrolled up" : "following", answer.name)
                << answer.text << answer.parts << scrolled_up;
}

// While a long answer streams in and its chunks go into the browser over
// several turns, the transcript going on below it and the feed made narrower
// halfway, the feed keeps following its bottom, or keeps the row the user
// scrolled to where it was; once the whole answer is in, its row is as tall
// as the whole answer and the rows below stand right under it.
void TestChatFeedLongAnswers::a_streamed_long_answer_fits_its_row_once_it_is_in() {
    QFETCH(QString, answer);
    QFETCH(int, parts);
    QFETCH(bool, scrolled_up);
    ShownFeed shown;
    ChatFeedWidget& feed = shown.feed;
    constexpr int GROUP_ROW = 30;
    for (int i = 0; i < GROUP_ROW; ++i) feed.add_transcript(transcript_text(i));
    QueryGroup* group = feed.add_query_group("live", QStringLiteral("What was decided?"));
    for (int i = GROUP_ROW; i < GROUP_ROW + 12; ++i) feed.add_transcript(transcript_text(i));
    quillora::testing::settle();
    AnswerItem* item = group->answer_item();
    ViewPlace place;
    if (scrolled_up) {
        QWidget* below = feed.row_widget(GROUP_ROW + 2);
        QVERIFY(below);
        shown.bar()->setValue(top_of(below, feed) + 3);
        QVERIFY(feed.user_scrolled_up());
        place = ViewPlace::of(feed);
        QCOMPARE(place.row, below);
    }
    const auto view_kept = [&] {
        return scrolled_up ? ViewPlace::of(feed) == place
                           : !feed.user_scrolled_up() && shown.bar()->value() == shown.bar()->maximum();
    };

    constexpr int PIECES = 16;
    const qsizetype piece = answer.size() / PIECES + 1;
    bool kept = true;
    for (qsizetype at = 0; at < answer.size(); at += piece) {
        // Halfway, the feed gets narrower (its window was made smaller).
        if (at / piece == PIECES / 2) feed.resize(feed.width() - 120, feed.height());
        feed.append_answer_delta("live", answer.mid(at, piece));
        const qsizetype sent = std::min(answer.size(), at + piece);
        QVERIFY(QTest::qWaitFor(
            [&] {
                kept = kept && view_kept();
                return item->get_text().size() == sent;
            },
            FILL_TIMEOUT_MS));
    }
    feed.set_answer_complete("live");
    QVERIFY(QTest::qWaitFor(
        [&] {
            kept = kept && view_kept();
            return item->is_fully_shown() && !feed.loading();
        },
        FILL_TIMEOUT_MS));
    quillora::testing::settle();
    QVERIFY(kept);
    QVERIFY(view_kept());
    QCOMPARE(parts_shown(*item), parts);
    QVERIFY(group_fits(feed, group, GROUP_ROW));
    QVERIFY(rows_in_view_right(feed));

    // The answer's end, and the rows under it, stand where its height puts them.
    shown.bar()->setValue(top_of(group, feed) + group->height() - shown.view_height() / 2);
    quillora::testing::settle();
    QVERIFY(rows_in_view_right(feed));
    QVERIFY(group_fits(feed, group, GROUP_ROW));
    if (!scrolled_up && parts == 50000) quillora::testing::save_screenshot(feed, QStringLiteral("streamed-list-end"));
}

void TestChatFeedLongAnswers::a_reopened_long_answer_fits_its_row_and_keeps_the_view_data() {
    QTest::addColumn<QString>("answer");
    QTest::addColumn<int>("parts");
    for (const LongAnswer& answer : long_answers()) QTest::addRow("%s", answer.name) << answer.text << answer.parts;
}

// A stored session with a long answer, opened again: the user scrolls into
// the answer, whose row stands at its estimate while its text goes in over
// several turns; the view stays on the same line of it, and once it is all
// in, the row is as tall as the whole answer. A new width, and the width
// before it again, keep the view on the row below it and show all of it.
void TestChatFeedLongAnswers::a_reopened_long_answer_fits_its_row_and_keeps_the_view() {
    QFETCH(QString, answer);
    QFETCH(int, parts);
    ShownFeed shown;
    ChatFeedWidget& feed = shown.feed;
    constexpr int GROUP_ROW = 60;
    std::vector<ChatFeedItem> items;
    for (int i = 0; i < GROUP_ROW; ++i)
        items.push_back(stored(FeedItemType::TRANSCRIPT, transcript_text(i), "t" + std::to_string(i)));
    items.push_back(stored(FeedItemType::QUESTION, QStringLiteral("What was decided?"), "q"));
    items.push_back(stored(FeedItemType::ANSWER, answer, "long"));
    for (int i = GROUP_ROW; i < 2 * GROUP_ROW; ++i)
        items.push_back(stored(FeedItemType::TRANSCRIPT, transcript_text(i), "t" + std::to_string(i)));
    feed.load_from_items(items);
    QVERIFY(QTest::qWaitFor([&] { return !feed.loading(); }, FILL_TIMEOUT_MS));
    quillora::testing::settle();
    QCOMPARE(shown.bar()->value(), shown.bar()->maximum());

    // Up to the answer, as a user scrolls, a screen at a time.
    shown.bar()->setValue(0);
    quillora::testing::settle();
    for (int screens = 0; screens < 200 && !feed.row_widget(GROUP_ROW); ++screens) {
        shown.bar()->setValue(shown.bar()->value() + shown.view_height());
        quillora::testing::settle();
    }
    auto* group = qobject_cast<QueryGroup*>(feed.row_widget(GROUP_ROW));
    QVERIFY(group);
    AnswerItem* item = group->answer_item();
    shown.bar()->setValue(top_of(group, feed) + 3 * shown.view_height());
    QCoreApplication::sendPostedEvents();
    const ViewPlace inside = ViewPlace::of(feed);
    QCOMPARE(inside.row, group);
    bool kept = true;
    QVERIFY(QTest::qWaitFor(
        [&] {
            kept = kept && ViewPlace::of(feed) == inside;
            return item->is_fully_shown() && !feed.loading();
        },
        FILL_TIMEOUT_MS));
    quillora::testing::settle();
    QVERIFY(kept);
    QCOMPARE(ViewPlace::of(feed), inside);
    QCOMPARE(parts_shown(*item), parts);
    QVERIFY(group_fits(feed, group, GROUP_ROW));
    QVERIFY(rows_in_view_right(feed));

    // Just below the answer, at a new width and back.
    shown.bar()->setValue(top_of(group, feed) + group->height() + ChatFeedWidget::ITEM_SPACING + 2);
    quillora::testing::settle();
    const ViewPlace below = ViewPlace::of(feed);
    QVERIFY(below.row != group);
    const int wide = feed.width();
    for (const int width : {wide - 120, wide}) {
        feed.resize(width, feed.height());
        QVERIFY(QTest::qWaitFor(
            [&] {
                kept = kept && ViewPlace::of(feed) == below;
                return (!feed.row_widget(GROUP_ROW) || item->is_fully_shown()) && !feed.loading();
            },
            FILL_TIMEOUT_MS));
        quillora::testing::settle();
        QVERIFY(kept);
        QCOMPARE(ViewPlace::of(feed), below);
        QVERIFY(rows_in_view_right(feed));
        QCOMPARE(feed.row_widget(GROUP_ROW), group);
        QCOMPARE(parts_shown(*item), parts);
        QVERIFY(group_fits(feed, group, GROUP_ROW));
    }
    if (parts == 12500) {
        shown.bar()->setValue(top_of(group, feed) + group->height() - shown.view_height() / 2);
        quillora::testing::settle();
        QVERIFY(rows_in_view_right(feed));
        quillora::testing::save_screenshot(feed, QStringLiteral("reopened-answer-end"));
    }
}

QTEST_MAIN(TestChatFeedLongAnswers)
#include "test_chat_feed_long_answers.moc"
