#include "ui/widgets/tool_call_item.h"

#include "support/feed_inspection.h"
#include "ui/styles/styles.h"
#include "ui/widgets/chat_feed.h"

#include <QLabel>
#include <QLayout>
#include <QtTest>

using namespace quillora;
namespace styles = quillora::ui::styles;

namespace {

ToolCallDetail search_call() {
    return {"Searched the brain's files for \"budget\"", {{"query", "budget 2024"}, {"results", "3"}, {"12ms", ""}}};
}

QStringList detail_texts(const ToolCallItem& card) {
    QStringList texts;
    for (const QLabel* label : card.detail_widget()->findChildren<QLabel*>()) texts << label->text();
    return texts;
}

// A card in a window, so that visibility reads as the user sees it.
struct ShownCard {
    QWidget window;
    ToolCallItem* card;
    explicit ShownCard(const ToolCallDetail& detail) : card(new ToolCallItem(detail, &window)) {
        window.resize(300, 200);
        card->setGeometry(0, 0, 300, 200);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
    }
};

class PressCounter : public QObject {
public:
    int presses = 0;
    int double_clicks = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonPress) ++presses;
        if (event->type() == QEvent::MouseButtonDblClick) ++double_clicks;
        return false;
    }
};

}  // namespace

class TestToolCallItem : public QObject {
    Q_OBJECT

private slots:
    void a_new_card_is_folded_and_shows_its_summary();
    void a_left_press_unfolds_and_the_next_folds();
    void other_buttons_change_nothing_data();
    void other_buttons_change_nothing();
    void a_double_click_leaves_the_card_as_it_was();
    void detail_lines_show_key_and_value_or_the_key_alone();
    void without_details_unfolding_shows_no_lines();
    void long_texts_wrap_inside_the_card();
    void the_card_carries_its_style();
};

void TestToolCallItem::a_new_card_is_folded_and_shows_its_summary() {
    ShownCard shown(search_call());
    QVERIFY(!shown.card->is_expanded());
    QVERIFY(!shown.card->detail_widget()->isVisible());
    const auto labels = shown.card->findChildren<QLabel*>(Qt::FindDirectChildrenOnly);
    QCOMPARE(labels.size(), 2);  // the bullet and the summary
    QCOMPARE(labels[1]->text(), QStringLiteral("Searched the brain's files for \"budget\""));
}

void TestToolCallItem::a_left_press_unfolds_and_the_next_folds() {
    ShownCard shown(search_call());
    const int folded_height = shown.card->sizeHint().height();
    QTest::mousePress(shown.card, Qt::LeftButton);
    QVERIFY(shown.card->is_expanded());
    QVERIFY(shown.card->detail_widget()->isVisible());
    QVERIFY(shown.card->sizeHint().height() > folded_height);
    QTest::mousePress(shown.card, Qt::LeftButton);
    QVERIFY(!shown.card->is_expanded());
    QVERIFY(!shown.card->detail_widget()->isVisible());
    QCOMPARE(shown.card->sizeHint().height(), folded_height);
}

void TestToolCallItem::other_buttons_change_nothing_data() {
    QTest::addColumn<Qt::MouseButton>("button");
    QTest::newRow("right") << Qt::RightButton;
    QTest::newRow("middle") << Qt::MiddleButton;
}

void TestToolCallItem::other_buttons_change_nothing() {
    QFETCH(Qt::MouseButton, button);
    ShownCard shown(search_call());
    QTest::mousePress(shown.card, button);
    QVERIFY(!shown.card->is_expanded());
    QVERIFY(!shown.card->detail_widget()->isVisible());
}

void TestToolCallItem::a_double_click_leaves_the_card_as_it_was() {
    ShownCard shown(search_call());
    PressCounter counter;
    shown.card->installEventFilter(&counter);
    // Through the window, as the desktop delivers it: a press, then a double click.
    QTest::mouseDClick(shown.window.windowHandle(), Qt::LeftButton, Qt::KeyboardModifiers(),
                       shown.card->geometry().center());
    QCOMPARE(counter.presses, 1);
    QCOMPARE(counter.double_clicks, 1);
    QVERIFY(!shown.card->is_expanded());
    QVERIFY(!shown.card->detail_widget()->isVisible());
}

void TestToolCallItem::detail_lines_show_key_and_value_or_the_key_alone() {
    ToolCallItem card(search_call());
    QCOMPARE(detail_texts(card),
             (QStringList{QStringLiteral("query: budget 2024"), QStringLiteral("results: 3"), QStringLiteral("12ms")}));
}

void TestToolCallItem::without_details_unfolding_shows_no_lines() {
    ShownCard shown({"Read notes.md", {}});
    QTest::mousePress(shown.card, Qt::LeftButton);
    QVERIFY(shown.card->detail_widget()->isVisible());
    QVERIFY(detail_texts(*shown.card).isEmpty());
    QCOMPARE(shown.card->detail_widget()->layout()->contentsMargins(), QMargins(16, 4, 0, 0));
}

void TestToolCallItem::long_texts_wrap_inside_the_card() {
    const std::string long_text(400, 'w');
    ToolCallItem card({long_text, {{"path", long_text}}});
    for (const QLabel* label : card.findChildren<QLabel*>())
        if (label->text() != QStringLiteral("•")) QVERIFY(label->wordWrap());
}

void TestToolCallItem::the_card_carries_its_style() {
    // A card takes its looks from the feed it is shown in.
    testing::FeedOnPage shown;
    shown.feed->add_query_group("t", QString());
    ToolCallItem& card = *shown.feed->add_tool_call("t", search_call());
    testing::settle();

    QCOMPARE(card.cursor().shape(), Qt::PointingHandCursor);
    QCOMPARE(card.layout()->contentsMargins(), QMargins(10, 6, 10, 6));
    // The card's background reaches its labels; its corners are rounded.
    QCOMPARE(testing::background_of(&card), QColor(styles::BG_CARD));
    QCOMPARE(testing::painted_at(&card, QPoint(card.width() - 4, card.height() / 2)), QColor(styles::BG_CARD));
    QVERIFY(testing::painted_at(&card, QPoint(0, 0)) != QColor(styles::BG_CARD));
    const auto labels = card.findChildren<QLabel*>(Qt::FindDirectChildrenOnly);
    QCOMPARE(testing::text_colour_of(labels[0]), QColor(styles::ROLE_TOOL_COLOR));
    QCOMPARE(labels[0]->font().pixelSize(), 14);
    QCOMPARE(testing::text_colour_of(labels[1]), QColor(styles::TEXT_SECONDARY));
    QCOMPARE(labels[1]->font().pixelSize(), 13);
    const auto lines = card.detail_widget()->findChildren<QLabel*>();
    QCOMPARE(lines.size(), qsizetype(3));
    for (QLabel* label : labels + lines) QCOMPARE(testing::background_of(label), QColor(styles::BG_CARD));
    for (QLabel* line : lines) {
        QCOMPARE(testing::text_colour_of(line), QColor(styles::TEXT_DIM));
        QCOMPARE(line->font().pixelSize(), 11);
    }
}

QTEST_MAIN(TestToolCallItem)
#include "test_tool_call_item.moc"
