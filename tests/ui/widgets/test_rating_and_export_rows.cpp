#include "ui/widgets/rating_and_export_rows.h"

#include "support/feed_inspection.h"
#include "ui/styles/styles.h"
#include "ui/widgets/chat_feed.h"

#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLayout>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

using namespace quillora;
namespace styles = quillora::ui::styles;

namespace {

using ButtonOf = QPushButton* (FeedbackItem::*)() const;

// A dim label at 11 px, as the feed's sheet styles it.
void check_dim_label(QLabel* label) {
    QCOMPARE(testing::text_colour_of(label), QColor(styles::TEXT_DIM));
    QCOMPARE(label->font().pixelSize(), 11);
}

// Only its glyph shows, and a rounded square under the mouse.
void check_glyph_button(QPushButton* button) {
    QVERIFY(button->text().isEmpty());
    QVERIFY(button->toolTip().isEmpty());
    QVERIFY(!button->icon().isNull());
    QCOMPARE(button->size(), QSize(22, 22));
    QCOMPARE(button->minimumSize(), button->maximumSize());
    QCOMPARE(button->cursor().shape(), Qt::PointingHandCursor);
    QVERIFY(!button->isCheckable());
    const QPoint beside_the_glyph(2, 11);
    const QColor ground = testing::painted_at(button->parentWidget(), button->geometry().topLeft() - QPoint(2, -11));
    QCOMPARE(testing::painted_at(button, beside_the_glyph), ground);
    QTest::mouseMove(button, beside_the_glyph);
    QTRY_VERIFY(button->underMouse());
    QCOMPARE(testing::painted_at(button, beside_the_glyph), QColor(styles::BG_BUTTON));
    QVERIFY(testing::painted_at(button, QPoint(0, 0)) != QColor(styles::BG_BUTTON));
    QTest::mouseMove(button->parentWidget(), button->geometry().topLeft() - QPoint(2, -11));
    QTRY_VERIFY(!button->underMouse());
}

}  // namespace

Q_DECLARE_METATYPE(ButtonOf)

class TestRatingAndExportRows : public QObject {
    Q_OBJECT

private slots:
    void the_rating_row_says_what_a_rating_shares();
    void each_button_emits_its_signal_once_data();
    void each_button_emits_its_signal_once();
    void after_the_first_press_the_row_ignores_every_button_data();
    void after_the_first_press_the_row_ignores_every_button();
    void a_press_fades_the_row_out_and_deletes_it();
    void an_unpressed_row_stays_unfaded();
    void the_export_row_emits_on_every_press_and_stays();
    void clearing_the_feed_during_the_fade_deletes_the_row_silently();
};

void TestRatingAndExportRows::the_rating_row_says_what_a_rating_shares() {
    testing::FeedOnPage shown;
    FeedbackItem& row = *shown.feed->add_feedback_item();
    testing::settle();
    QCOMPARE(row.prompt_label()->text(),
             QStringLiteral("Help us improve \u00b7 rating shares this session's transcript"));
    check_dim_label(row.prompt_label());
    QVERIFY(!row.prompt_label()->wordWrap());
    QCOMPARE(row.layout()->contentsMargins(), QMargins(10, 6, 10, 6));
    QCOMPARE(row.layout()->spacing(), 6);
    for (QPushButton* button : {row.thumbs_up_button(), row.thumbs_down_button(), row.close_button()})
        check_glyph_button(button);
    QVERIFY(row.styleSheet().isEmpty());
    QVERIFY(!row.graphicsEffect());
}

void TestRatingAndExportRows::each_button_emits_its_signal_once_data() {
    QTest::addColumn<ButtonOf>("button");
    QTest::addColumn<int>("rating");  // 0: dismissed
    QTest::newRow("thumbs up") << &FeedbackItem::thumbs_up_button << 1;
    QTest::newRow("thumbs down") << &FeedbackItem::thumbs_down_button << -1;
    QTest::newRow("close") << &FeedbackItem::close_button << 0;
}

void TestRatingAndExportRows::each_button_emits_its_signal_once() {
    QFETCH(ButtonOf, button);
    QFETCH(int, rating);
    FeedbackItem row;
    QSignalSpy rated(&row, &FeedbackItem::rated);
    QSignalSpy dismissed(&row, &FeedbackItem::dismissed);
    QTest::mouseClick((row.*button)(), Qt::LeftButton);
    if (rating == 0) {
        QCOMPARE(rated.count(), 0);
        QCOMPARE(dismissed.count(), 1);
    } else {
        QCOMPARE(rated.count(), 1);
        QCOMPARE(rated.at(0).at(0).toInt(), rating);
        QCOMPARE(dismissed.count(), 0);
    }
}

void TestRatingAndExportRows::after_the_first_press_the_row_ignores_every_button_data() {
    QTest::addColumn<ButtonOf>("first");
    QTest::newRow("after thumbs up") << &FeedbackItem::thumbs_up_button;
    QTest::newRow("after thumbs down") << &FeedbackItem::thumbs_down_button;
    QTest::newRow("after close") << &FeedbackItem::close_button;
}

void TestRatingAndExportRows::after_the_first_press_the_row_ignores_every_button() {
    QFETCH(ButtonOf, first);
    FeedbackItem row;
    QSignalSpy rated(&row, &FeedbackItem::rated);
    QSignalSpy dismissed(&row, &FeedbackItem::dismissed);
    QTest::mouseClick((row.*first)(), Qt::LeftButton);
    const auto* effect = row.graphicsEffect();
    QTest::qWait(100);  // within the fade
    for (ButtonOf button :
         {&FeedbackItem::thumbs_up_button, &FeedbackItem::thumbs_down_button, &FeedbackItem::close_button})
        QTest::mouseClick((row.*button)(), Qt::LeftButton);
    QCOMPARE(rated.count() + dismissed.count(), 1);
    QCOMPARE(row.graphicsEffect(), effect);  // the fade did not start over
}

void TestRatingAndExportRows::a_press_fades_the_row_out_and_deletes_it() {
    QPointer<FeedbackItem> row = new FeedbackItem;
    QTest::mouseClick(row->thumbs_up_button(), Qt::LeftButton);
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(row->graphicsEffect());
    QVERIFY(effect);
    QCOMPARE(effect->parent(), row.data());
    auto* animation = row->findChild<QPropertyAnimation*>();
    QVERIFY(animation);
    QCOMPARE(animation->targetObject(), effect);
    QCOMPARE(animation->propertyName(), QByteArray("opacity"));
    QCOMPARE(animation->duration(), FeedbackItem::FADE_DURATION_MS);
    QCOMPARE(animation->startValue().toDouble(), 1.0);
    QCOMPARE(animation->endValue().toDouble(), 0.0);
    QCOMPARE(animation->easingCurve().type(), QEasingCurve::OutCubic);
    QCOMPARE(animation->state(), QAbstractAnimation::Running);
    QTRY_VERIFY_WITH_TIMEOUT(!row, 3000);
}

void TestRatingAndExportRows::an_unpressed_row_stays_unfaded() {
    FeedbackItem row;
    QTest::qWait(FeedbackItem::FADE_DURATION_MS + 100);
    QVERIFY(!row.graphicsEffect());
    QVERIFY(!row.findChild<QPropertyAnimation*>());
}

void TestRatingAndExportRows::the_export_row_emits_on_every_press_and_stays() {
    testing::FeedOnPage shown;
    QPointer<ExportItem> row = shown.feed->add_export_item();
    testing::settle();
    QCOMPARE(row->label()->text(), QStringLiteral("Save transcript"));
    check_dim_label(row->label());
    QCOMPARE(row->layout()->contentsMargins(), QMargins(10, 6, 10, 6));
    check_glyph_button(row->export_button());
    QSignalSpy clicked(row.data(), &ExportItem::clicked);
    for (int i = 0; i < 3; ++i) QTest::mouseClick(row->export_button(), Qt::LeftButton);
    QCOMPARE(clicked.count(), 3);
    // The words are part of the button: a click on them exports too, with the
    // pointing hand over them; another button, or a press dragged off, does not.
    QCOMPARE(row->label()->cursor().shape(), Qt::PointingHandCursor);
    QTest::mouseClick(row->label(), Qt::LeftButton);
    QCOMPARE(clicked.count(), 4);
    QTest::mouseClick(row->label(), Qt::LeftButton, Qt::NoModifier, QPoint(row->label()->width() - 2, 2));
    QCOMPARE(clicked.count(), 5);
    QTest::mouseClick(row->label(), Qt::RightButton);
    QCOMPARE(clicked.count(), 5);
    QTest::mousePress(row->label(), Qt::LeftButton);
    QTest::mouseRelease(row->label(), Qt::LeftButton, Qt::NoModifier, QPoint(-5, -5));
    QCOMPARE(clicked.count(), 5);
    QTest::qWait(50);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(row);
    delete row.data();
}

void TestRatingAndExportRows::clearing_the_feed_during_the_fade_deletes_the_row_silently() {
    ChatFeedWidget feed;
    QPointer<FeedbackItem> row = feed.add_feedback_item();
    QSignalSpy rated(row.data(), &FeedbackItem::rated);
    QSignalSpy dismissed(row.data(), &FeedbackItem::dismissed);
    QTest::mouseClick(row->thumbs_down_button(), Qt::LeftButton);
    QCOMPARE(rated.count(), 1);
    QPointer<QObject> animation = row->findChild<QPropertyAnimation*>();
    feed.clear_feed();
    QTRY_VERIFY_WITH_TIMEOUT(!row, 1000);
    QVERIFY(!animation);
    QCOMPARE(rated.count(), 1);
    QCOMPARE(dismissed.count(), 0);
    QVERIFY(feed.items().empty());
}

QTEST_MAIN(TestRatingAndExportRows)
#include "test_rating_and_export_rows.moc"
