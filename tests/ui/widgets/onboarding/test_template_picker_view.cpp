#include "ui/widgets/onboarding/template_picker_view.h"

#include "ui/styles/styles.h"

#include "support/panel_host.h"
#include "support/screenshots.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QtTest>

using quillora::TemplateCard;
using quillora::TemplatePickerView;
using quillora::testing::PanelHost;
namespace styles = quillora::ui::styles;

namespace {

QGridLayout* grid_of(TemplatePickerView& page) { return page.findChild<QGridLayout*>(); }

TemplateCard* card_at(TemplatePickerView& page, int row, int column) {
    QLayoutItem* item = grid_of(page)->itemAtPosition(row, column);
    return item ? qobject_cast<TemplateCard*>(item->widget()) : nullptr;
}

TemplateCard* card_with_key(TemplatePickerView& page, const QString& key) {
    for (TemplateCard* card : page.findChildren<TemplateCard*>()) {
        if (card->key() == key) return card;
    }
    return nullptr;
}

QStringList texts_of(const TemplateCard& card) {
    QStringList texts;
    for (const QLabel* label : card.findChildren<QLabel*>()) texts << label->text();
    return texts;
}

// The picker in the panel, with spies on what it emits.
struct ShownPicker {
    TemplatePickerView* page = new TemplatePickerView;
    PanelHost host{page};
    QSignalSpy selected{page, &TemplatePickerView::template_selected};
    QSignalSpy custom{page, &TemplatePickerView::custom_selected};

    // Presses at a point of `target` through the window, as a real press
    // arrives: the window finds the widget under the pointer.
    void press(QWidget* target, QPoint at, Qt::MouseButton button) {
        QTest::mousePress(host.windowHandle(), button, {}, target->mapTo(&host, at));
        QTest::mouseRelease(host.windowHandle(), button, {}, target->mapTo(&host, at));
    }
};

}  // namespace

class TestTemplatePickerView : public QObject {
    Q_OBJECT

private slots:
    void the_cards_fill_two_columns_in_table_order_data() {
        QTest::addColumn<int>("row");
        QTest::addColumn<int>("column");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QStringList>("texts");
        QTest::newRow("0,0") << 0 << 0 << "interview" << QStringList{"Interview", "Evaluate candidates"};
        QTest::newRow("0,1") << 0 << 1 << "standup" << QStringList{"Stand-up", "Stay sharp in standups"};
        QTest::newRow("1,0") << 1 << 0 << "sales_call" << QStringList{"Sales Call", "Close deals faster"};
        QTest::newRow("1,1") << 1 << 1 << "live_debate" << QStringList{"Live Debate", "Win the argument"};
        QTest::newRow("2,0") << 2 << 0 << "lecture" << QStringList{"Lecture", "Learn more in class"};
        QTest::newRow("2,1") << 2 << 1 << "custom" << QStringList{"+ Build Your Own", "Start from scratch"};
    }
    void the_cards_fill_two_columns_in_table_order() {
        QFETCH(int, row);
        QFETCH(int, column);
        QFETCH(QString, key);
        QFETCH(QStringList, texts);
        TemplatePickerView page;
        QCOMPARE(grid_of(page)->count(), 6);
        TemplateCard* card = card_at(page, row, column);
        QVERIFY(card);
        QCOMPARE(card->key(), key);
        QCOMPARE(texts_of(*card), texts);
        QCOMPARE(card->objectName(), QString("templateCard"));
        QCOMPARE(card->minimumHeight(), 90);
        QCOMPARE(card->focusPolicy(), Qt::NoFocus);
    }

    void a_left_press_anywhere_on_a_card_emits_its_key_once_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("where");
        for (const char* key : {"interview", "standup", "sales_call", "live_debate", "lecture"}) {
            for (const char* where : {"title", "description", "margin"}) {
                QTest::addRow("%s, %s", key, where) << QString(key) << QString(where);
            }
        }
    }
    void a_left_press_anywhere_on_a_card_emits_its_key_once() {
        QFETCH(QString, key);
        QFETCH(QString, where);
        ShownPicker shown;
        QVERIFY(shown.host.show_and_wait());
        TemplateCard* card = card_with_key(*shown.page, key);
        QSignalSpy card_clicked(card, &TemplateCard::clicked);
        const QList<QLabel*> labels = card->findChildren<QLabel*>();
        if (where == "margin")
            shown.press(card, QPoint(3, card->height() - 3), Qt::LeftButton);
        else
            shown.press(labels.at(where == "title" ? 0 : 1), QPoint(5, 5), Qt::LeftButton);
        QCOMPARE(card_clicked.count(), 1);
        QCOMPARE(shown.selected.count(), 1);
        QCOMPARE(shown.selected.first().first().toString(), key);
        QCOMPARE(shown.custom.count(), 0);
    }

    void a_press_with_another_button_emits_nothing_data() {
        QTest::addColumn<int>("button");
        QTest::newRow("right") << int(Qt::RightButton);
        QTest::newRow("middle") << int(Qt::MiddleButton);
    }
    void a_press_with_another_button_emits_nothing() {
        QFETCH(int, button);
        ShownPicker shown;
        QVERIFY(shown.host.show_and_wait());
        shown.press(card_with_key(*shown.page, "interview"), QPoint(20, 20), Qt::MouseButton(button));
        shown.press(card_with_key(*shown.page, "custom"), QPoint(20, 20), Qt::MouseButton(button));
        QCOMPARE(shown.selected.count(), 0);
        QCOMPARE(shown.custom.count(), 0);
    }

    void the_custom_card_emits_custom_selected_and_never_its_key() {
        ShownPicker shown;
        QVERIFY(shown.host.show_and_wait());
        shown.press(card_with_key(*shown.page, "custom")->findChildren<QLabel*>().first(), QPoint(4, 4),
                    Qt::LeftButton);
        QCOMPARE(shown.custom.count(), 1);
        QCOMPARE(shown.selected.count(), 0);
    }

    void the_back_arrow_shows_as_set_and_emits_navigate_back() {
        auto* page = new TemplatePickerView;
        PanelHost host(page);
        QVERIFY(host.show_and_wait());
        QPushButton* back = page->back_button();
        QVERIFY(!back->isVisible());
        quillora::testing::save_screenshot(host, "first-run");
        page->set_show_back(true);
        QVERIFY(back->isVisible());
        page->set_show_back(true);
        QVERIFY(back->isVisible());
        QCOMPARE(back->objectName(), QString("iconBtn"));
        QCOMPARE(back->height(), 24);
        QVERIFY(!back->icon().isNull());
        quillora::testing::save_screenshot(host, "with-back");

        QSignalSpy back_clicked(page, &TemplatePickerView::navigate_back);
        QTest::mouseClick(back, Qt::LeftButton);
        QCOMPARE(back_clicked.count(), 1);
        QVERIFY(back->isVisible());
        page->set_show_back(false);
        QVERIFY(!back->isVisible());
        page->set_show_back(false);
        QVERIFY(!back->isVisible());
    }

    void a_card_under_the_pointer_takes_the_hover_colours() {
        auto* page = new TemplatePickerView;
        PanelHost host(page);
        QVERIFY(host.show_and_wait());
        TemplateCard* card = card_with_key(*page, "sales_call");
        const QPoint inside(card->width() / 2, 6);
        // The move takes the display's one pointer there; a window another
        // program maps over it takes it away from the card again. So the
        // move is made until the card has the pointer, and the picture is
        // taken at once, before any more of the display's events are handled.
        QTRY_VERIFY((QTest::mouseMove(card, inside), card->underMouse()));
        const QImage shot(quillora::testing::save_screenshot(host, "hover"));
        QCOMPARE(shot.pixelColor(card->mapTo(&host, inside)), QColor(styles::BG_CARD_HOVER));
        TemplateCard* other = card_with_key(*page, "lecture");
        QCOMPARE(shot.pixelColor(other->mapTo(&host, QPoint(other->width() / 2, 6))), QColor(styles::BG_CARD));
    }
};

QTEST_MAIN(TestTemplatePickerView)
#include "test_template_picker_view.moc"
