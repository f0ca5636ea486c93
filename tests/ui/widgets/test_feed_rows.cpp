#include "ui/widgets/feed_rows.h"

#include "support/feed_inspection.h"
#include "ui/styles/styles.h"
#include "ui/widgets/answer_item.h"
#include "ui/widgets/chat_feed.h"
#include "ui/widgets/tool_call_item.h"

#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QScrollArea>
#include <QTextDocument>
#include <QWidgetItem>
#include <QtTest>

using namespace quillora;
namespace styles = quillora::ui::styles;

Q_DECLARE_METATYPE(std::vector<quillora::TranscriptLine>)

namespace {

TranscriptLine you(const char* content) { return {SpeakerType::USER, QString::fromUtf8(content)}; }
TranscriptLine other(const char* content) { return {SpeakerType::OTHER, QString::fromUtf8(content)}; }

// What a rich-text label shows, as text.
QString shown_text(const QLabel* label) {
    QTextDocument document;
    document.setHtml(label->text());
    return document.toPlainText();
}

// The labels of a row other than its bullets, in creation order.
std::vector<QLabel*> content_labels(QWidget& row) {
    std::vector<QLabel*> labels;
    for (QLabel* label : row.findChildren<QLabel*>())
        if (label->text() != QStringLiteral("•")) labels.push_back(label);
    return labels;
}

}  // namespace

class TestFeedRows : public QObject {
    Q_OBJECT

private slots:
    void transcript_text_becomes_lines_data();
    void transcript_text_becomes_lines();
    void a_transcript_line_shows_its_speaker_bold_and_its_words_as_typed_data();
    void a_transcript_line_shows_its_speaker_bold_and_its_words_as_typed();
    void a_blank_transcript_shows_no_rows();
    void a_transcript_is_measured_as_tall_as_its_item_data();
    void a_transcript_is_measured_as_tall_as_its_item();
    void question_status_and_card_texts_are_plain_text();
    void rows_carry_their_styles();
    void a_group_holds_its_question_then_its_answer();
    void status_lines_and_cards_go_directly_before_the_answer();
    void a_status_line_is_updated_in_place_and_removed_once();
    void a_long_status_line_does_not_widen_its_group();
    void without_an_answer_new_rows_go_to_the_end();
};

void TestFeedRows::transcript_text_becomes_lines_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<std::vector<TranscriptLine>>("lines");

    QTest::newRow("empty") << QString() << std::vector<TranscriptLine>{};
    QTest::newRow("blank") << QStringLiteral(" \n\t\n ") << std::vector<TranscriptLine>{};
    QTest::newRow("you and other") << QStringLiteral("You: hello\nOther: hi there")
                                   << std::vector{you("hello"), other("hi there")};
    QTest::newRow("blank lines dropped, order kept")
        << QStringLiteral("\n\nYou: a\n\n   \nOther: b\n\n") << std::vector{you("a"), other("b")};
    QTest::newRow("no blank after the colon") << QStringLiteral("You:straight on") << std::vector{you("straight on")};
    QTest::newRow("a blank before You on a later line is the other party")
        << QStringLiteral("Other: x\n You: y") << std::vector{other("x"), other("y")};
    QTest::newRow("lower case you is the other party") << QStringLiteral("you: y") << std::vector{other("y")};
    QTest::newRow("a colon without the prefix")
        << QStringLiteral("Moderator: welcome") << std::vector{other("welcome")};
    QTest::newRow("no colon at all") << QStringLiteral("just words  ") << std::vector{other("just words")};
    QTest::newRow("only the first colon splits")
        << QStringLiteral("You: at 10:30: the call") << std::vector{you("at 10:30: the call")};
    QTest::newRow("a later line keeps its leading blanks before the colon check")
        << QStringLiteral("Other: a\n   no colon here") << std::vector{other("a"), other("   no colon here")};
    QTest::newRow("Unicode blanks trimmed") << QStringLiteral("\u00a0You: é\u2003") << std::vector{you("é")};
}

void TestFeedRows::transcript_text_becomes_lines() {
    QFETCH(QString, text);
    QFETCH(std::vector<TranscriptLine>, lines);
    QCOMPARE(parse_transcript_lines(text), lines);
    QCOMPARE(TranscriptItem(text).line_labels().size(), lines.size());
}

void TestFeedRows::a_transcript_line_shows_its_speaker_bold_and_its_words_as_typed_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    QTest::newRow("comparison") << QStringLiteral("You: is x < y?") << QStringLiteral("You is x < y?");
    QTest::newRow("character reference") << QStringLiteral("Other: write &amp; here")
                                         << QStringLiteral("Other write &amp; here");
    QTest::newRow("markup") << QStringLiteral("Other: <b>loud</b> <img src=\"/etc/x\">")
                            << QStringLiteral("Other <b>loud</b> <img src=\"/etc/x\">");
}

void TestFeedRows::a_transcript_line_shows_its_speaker_bold_and_its_words_as_typed() {
    QFETCH(QString, text);
    QFETCH(QString, shown);
    TranscriptItem item(text);
    const QLabel* label = item.line_labels().at(0);
    QCOMPARE(label->textFormat(), Qt::RichText);
    QVERIFY(label->text().startsWith(QStringLiteral("<b>")));
    QCOMPARE(shown_text(label), shown);
    QVERIFY(label->wordWrap());
}

void TestFeedRows::a_blank_transcript_shows_no_rows() {
    TranscriptItem item(QStringLiteral("   \n  "));
    QCOMPARE(item.layout()->count(), 0);
    QCOMPARE(item.layout()->contentsMargins(), QMargins(8, 3, 8, 3));
}

void TestFeedRows::a_transcript_is_measured_as_tall_as_its_item_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("width");
    const QString long_line =
        QStringLiteral("You: ") + QStringLiteral("the quarterly numbers and the hiring plan ").repeated(6);
    for (const int width : {180, 340, 420, 700}) {
        const QByteArray at = " at " + QByteArray::number(width);
        QTest::newRow("a short line" + at) << QStringLiteral("Other: hello") << width;
        QTest::newRow("a line that wraps" + at) << long_line << width;
        QTest::newRow("two speakers, a blank line between" + at)
            << QStringLiteral("You: shall we?\n\nOther: yes, ") + long_line.mid(5) << width;
        QTest::newRow("markup and a colon" + at) << QStringLiteral("Moderator: <b>welcome</b> at 10:30 & on") << width;
        QTest::newRow("blank" + at) << QStringLiteral(" \n ") << width;
    }
}

void TestFeedRows::a_transcript_is_measured_as_tall_as_its_item() {
    QFETCH(QString, text);
    QFETCH(int, width);
    // Both under the feed's sheets, as the feed makes and measures its rows.
    testing::FeedOnPage shown;
    QWidget* container = shown.feed->scroll_area()->widget();
    auto* item = new TranscriptItem(text, container);
    item->setGeometry(0, 0, width, 10);
    item->show();
    const TranscriptHeights heights(container);
    const QWidgetItem laid_out(item);
    QCOMPARE(heights.height_for_width(text, width),
             laid_out.hasHeightForWidth() ? laid_out.heightForWidth(width) : laid_out.sizeHint().height());
}

void TestFeedRows::question_status_and_card_texts_are_plain_text() {
    const QString markup = QStringLiteral("<b>bold?</b> &amp; <a href=\"file:///etc\">x</a>");
    QuestionItem question(markup);
    StatusItem status(markup);
    ToolCallItem card({markup.toStdString(), {{"<i>file</i>", "<b>x</b>"}}});
    for (QWidget* row : std::initializer_list<QWidget*>{&question, &status, &card}) {
        const std::vector<QLabel*> labels = content_labels(*row);
        QVERIFY(!labels.empty());
        for (const QLabel* label : labels) QCOMPARE(label->textFormat(), Qt::PlainText);
    }
    QCOMPARE(question.text_label()->text(), markup);
    QCOMPARE(status.text(), markup);
    QCOMPARE(content_labels(card).at(1)->text(), QStringLiteral("<i>file</i>: <b>x</b>"));
}

void TestFeedRows::rows_carry_their_styles() {
    // The rows take their looks from the feed they are shown in.
    testing::FeedOnPage shown;
    ChatFeedWidget& feed = *shown.feed;
    QuestionItem& question = *feed.add_question(QStringLiteral("q"));
    StatusItem& status = *feed.add_status(QStringLiteral("Searching files..."));
    TranscriptItem& transcript = *feed.add_transcript(QStringLiteral("You: a\nOther: b"));
    QueryGroup& group = *feed.add_query_group("t", QStringLiteral("asked"));
    testing::settle();

    auto* bullet = qobject_cast<QLabel*>(question.layout()->itemAt(0)->widget());
    auto* status_label = qobject_cast<QLabel*>(status.layout()->itemAt(1)->widget());
    // The bullet before a line of a transcript block.
    const auto bullet_of = [&transcript](std::size_t line) {
        return qobject_cast<QLabel*>(
            transcript.layout()->itemAt(static_cast<int>(line))->layout()->itemAt(0)->widget());
    };
    QLabel* you = transcript.line_labels()[0];
    QLabel* other = transcript.line_labels()[1];
    struct Look {
        const char* what;
        QLabel* label;
        const QString& colour;
        int pixels;
        QFont::Weight weight;
        bool italic;
    };
    const Look looks[] = {
        {"question", question.text_label(), styles::TEXT_PRIMARY, 13, QFont::Medium, false},
        {"question bullet", bullet, styles::ROLE_QUESTION_COLOR, 14, QFont::Normal, false},
        {"status", status_label, styles::FEED_STATUS_COLOR, 11, QFont::Normal, true},
        {"status bullet", qobject_cast<QLabel*>(status.layout()->itemAt(0)->widget()), styles::FEED_STATUS_COLOR, 14,
         QFont::Normal, false},
        {"your line", you, styles::TRANSCRIPT_YOU_COLOR, 11, QFont::Normal, false},
        {"your bullet", bullet_of(0), styles::TRANSCRIPT_YOU_COLOR, 14, QFont::Normal, false},
        {"their line", other, styles::TRANSCRIPT_OTHER_COLOR, 11, QFont::Normal, false},
        {"their bullet", bullet_of(1), styles::TRANSCRIPT_OTHER_COLOR, 14, QFont::Normal, false},
        {"answer bullet", group.answer_item()->findChild<QLabel*>(), styles::ROLE_ANSWER_COLOR, 14, QFont::Normal,
         false},
    };
    for (const Look& look : looks) {
        QLabel* label = look.label;
        QVERIFY2(testing::text_colour_of(label) == QColor(look.colour), look.what);
        QVERIFY2(label->font().pixelSize() == look.pixels, look.what);
        QVERIFY2(label->font().weight() == look.weight, look.what);
        QVERIFY2(label->font().italic() == look.italic, look.what);
    }

    QCOMPARE(question.layout()->contentsMargins(), QMargins(8, 6, 8, 6));
    QCOMPARE(bullet->text(), QStringLiteral("•"));
    QCOMPARE(bullet->width(), 10);
    // The question's background reaches its labels; its corners are rounded.
    QCOMPARE(testing::background_of(&question), QColor(styles::FEED_QUESTION_BG));
    QCOMPARE(testing::background_of(question.text_label()), QColor(styles::FEED_QUESTION_BG));
    QCOMPARE(testing::painted_at(&question, QPoint(question.width() - 4, question.height() / 2)),
             QColor(styles::FEED_QUESTION_BG));
    QVERIFY(testing::painted_at(&question, QPoint(0, 0)) != QColor(styles::FEED_QUESTION_BG));

    QVERIFY(!status_label->wordWrap());
    QCOMPARE(status.layout()->contentsMargins(), QMargins(8, 2, 8, 2));

    // The group's 2-pixel border, 4 pixels in, stays off the rows inside.
    QCOMPARE(group.objectName(), QStringLiteral("queryGroup"));
    const int middle = group.height() / 2;
    QCOMPARE(testing::painted_at(&group, QPoint(4, middle)), QColor(styles::QUERY_GROUP_BORDER));
    QCOMPARE(testing::painted_at(&group, QPoint(5, middle)), QColor(styles::QUERY_GROUP_BORDER));
    QVERIFY(testing::painted_at(&group, QPoint(3, middle)) != QColor(styles::QUERY_GROUP_BORDER));
    QVERIFY(testing::painted_at(&group, QPoint(6, middle)) != QColor(styles::QUERY_GROUP_BORDER));
    QVERIFY(group.rows().front()->objectName() != group.objectName());
    // Margin, border and padding, then the layout's own margin.
    QCOMPARE(group.rows().front()->x(), 4 + 2 + 4 + 4);
    QCOMPARE(group.layout()->contentsMargins(), QMargins(4, 4, 0, 4));
    QCOMPARE(group.layout()->spacing(), 4);
}

void TestFeedRows::a_group_holds_its_question_then_its_answer() {
    QueryGroup group;
    QuestionItem* question = group.add_question(QStringLiteral("What changed?"));
    AnswerItem* answer = group.add_answer();
    QCOMPARE(group.answer_item(), answer);
    QCOMPARE(group.rows(), (std::vector<QWidget*>{question, answer}));
    QCOMPARE(question->parentWidget(), &group);
}

void TestFeedRows::status_lines_and_cards_go_directly_before_the_answer() {
    QueryGroup group;
    QuestionItem* question = group.add_question(QStringLiteral("q"));
    AnswerItem* answer = group.add_answer();
    ToolCallItem* first = group.add_tool_call({"Searched files", {}});
    group.update_status(QStringLiteral("Reading file..."));
    StatusItem* status = group.status_item();
    ToolCallItem* second = group.add_tool_call({"Read notes.md", {}});
    QCOMPARE(group.rows(), (std::vector<QWidget*>{question, first, status, second, answer}));
}

void TestFeedRows::a_long_status_line_does_not_widen_its_group() {
    QueryGroup group;
    group.add_question(QStringLiteral("What did they ask?"));
    group.add_answer();
    const int narrow = group.minimumSizeHint().width();
    group.update_status(
        QStringLiteral("Failed: the connection to http://127.0.0.1:49277/v1/responses broke: "
                       "Connection closed before the answer was complete"));
    QCOMPARE(group.minimumSizeHint().width(), narrow);
    QVERIFY(!group.status_item()->findChildren<QLabel*>().back()->wordWrap());
}

void TestFeedRows::a_status_line_is_updated_in_place_and_removed_once() {
    QueryGroup group;
    AnswerItem* answer = group.add_answer();
    group.remove_status();  // none yet: nothing happens
    group.update_status(QStringLiteral("Listening..."));
    StatusItem* status = group.status_item();
    group.update_status(QStringLiteral("Generating..."));
    QCOMPARE(group.status_item(), status);
    QCOMPARE(status->text(), QStringLiteral("Generating..."));
    QCOMPARE(group.rows(), (std::vector<QWidget*>{status, answer}));

    QPointer<StatusItem> removed = status;
    group.remove_status();
    group.remove_status();
    QVERIFY(!group.status_item());
    QVERIFY(removed);  // deleted once control returns to the event loop
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!removed);
    QCOMPARE(group.rows(), (std::vector<QWidget*>{answer}));

    // The old line is gone (a new one may take its address), so this is a new one.
    group.update_status(QStringLiteral("Searching files..."));
    QVERIFY(group.status_item());
    QCOMPARE(group.status_item()->text(), QStringLiteral("Searching files..."));
    QCOMPARE(group.rows(), (std::vector<QWidget*>{group.status_item(), answer}));
}

void TestFeedRows::without_an_answer_new_rows_go_to_the_end() {
    QueryGroup group;
    QuestionItem* question = group.add_question(QStringLiteral("q"));
    group.update_status(QStringLiteral("s"));
    ToolCallItem* card = group.add_tool_call({"c", {}});
    QCOMPARE(group.rows(), (std::vector<QWidget*>{question, group.status_item(), card}));
}

QTEST_MAIN(TestFeedRows)
#include "test_feed_rows.moc"
