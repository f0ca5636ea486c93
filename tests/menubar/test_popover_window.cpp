#include "menubar/popover_window.h"

#include "support/screenshots.h"
#include "support/scripted_shell.h"

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QWindow>
#include <QtTest>

#include <memory>

using quillora::DetachedWindow;
using quillora::PopoverWindow;
using quillora::testing::ScopedScreens;
using quillora::testing::ScopedStatusItems;

namespace {

// Notes whether a press reached the object it watches.
struct PressWatch : QObject {
    bool arrived = false;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonPress) arrived = true;
        return false;
    }
};

// Sends a left-button press at the global `point` to `receiver`, as the
// window system delivers it.
void press(QWidget* receiver, QPoint point) {
    const QPointF local = receiver->mapFromGlobal(QPointF(point));
    QMouseEvent event(QEvent::MouseButtonPress, local, local, QPointF(point), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(receiver, &event);
}

}  // namespace

class TestPopoverWindow : public QObject {
    Q_OBJECT

    std::unique_ptr<ScopedScreens> screens_;
    std::unique_ptr<ScopedStatusItems> status_items_;

private slots:
    void init() {
        screens_ = std::make_unique<ScopedScreens>();
        status_items_ = std::make_unique<ScopedStatusItems>();
    }
    void cleanup() {
        status_items_.reset();
        screens_.reset();
    }

    // Button frames in Qt's coordinates: a button whose window's lower edge is
    // 958 above the bottom of a 982-high screen has its lower edge at y 24.
    void the_panel_is_centred_under_the_button_and_kept_on_its_screen_data() {
        QTest::addColumn<QRectF>("button");
        QTest::addColumn<QRect>("screen");
        QTest::addColumn<QPoint>("position");
        const QRect laptop(0, 0, 1512, 982);
        QTest::newRow("centred, 4 below, truncated") << QRectF(1000, 0, 25, 24) << laptop << QPoint(772, 28);
        QTest::newRow("past the right end: 10 before it") << QRectF(1490, 0, 22, 24) << laptop << QPoint(1022, 28);
        QTest::newRow("flush with the right end stays") << QRectF(1261, 0, 22, 24) << laptop << QPoint(1032, 28);
        QTest::newRow("one point past the right end moves") << QRectF(1262, 0, 22, 24) << laptop << QPoint(1022, 28);
        QTest::newRow("near the left end: 10 from it") << QRectF(5, 0, 22, 24) << laptop << QPoint(10, 28);
        QTest::newRow("fractions truncate toward zero") << QRectF(500.75, 0, 25.5, 23.9) << laptop << QPoint(273, 27);
        QTest::newRow("a screen narrower than the panel")
            << QRectF(300, 0, 22, 24) << QRect(0, 0, 400, 982) << QPoint(10, 28);
        QTest::newRow("second screen: its right end")
            << QRectF(3300, 0, 24, 24) << QRect(1512, 0, 1920, 1080) << QPoint(2942, 28);
        QTest::newRow("second screen: its left end")
            << QRectF(1515, 0, 24, 24) << QRect(1512, 0, 1920, 1080) << QPoint(1522, 28);
        QTest::newRow("a panel along the bottom: above the button")
            << QRectF(1200, 1000, 24, 24) << QRect(0, 0, 1280, 1024) << QPoint(790, 416);
        QTest::newRow("just fits above the bottom")
            << QRectF(600, 416, 24, 24) << QRect(0, 0, 1280, 1024) << QPoint(372, 444);
    }
    void the_panel_is_centred_under_the_button_and_kept_on_its_screen() {
        QFETCH(QRectF, button);
        QFETCH(QRect, screen);
        QFETCH(QPoint, position);
        QCOMPARE(quillora::panel_position(button, screen), position);
    }

    void without_a_button_the_panel_goes_to_the_top_right_below_the_bar() {
        QCOMPARE(quillora::panel_position_without_button(QRect(0, 27, 1280, 997)), QPoint(790, 31));
        QCOMPARE(quillora::panel_position_without_button(QRect(1280, 0, 1920, 1080)), QPoint(2710, 4));
    }

    void opening_places_the_panel_on_the_screen_that_holds_the_button() {
        (*screens_)->screens = {QRect(0, 0, 1512, 982), QRect(1512, 0, 1920, 1080)};
        (*screens_)->available = QRect(0, 25, 1512, 957);
        PopoverWindow panel(new QLabel(QStringLiteral("content")));
        panel.toggle(QRectF(3300, 0, 24, 24));
        QVERIFY(panel.isVisible());
        QCOMPARE(panel.pos(), QPoint(2942, 28));
        panel.toggle(QRectF(100, 0, 24, 24));  // open: only hides
        QVERIFY(!panel.isVisible());
        QCOMPARE(panel.pos(), QPoint(2942, 28));
        panel.toggle(std::nullopt);
        QVERIFY(panel.isVisible());
        QCOMPARE(panel.pos(), QPoint(1022, 29));
    }

    void the_panel_is_a_fixed_borderless_tool_window_holding_its_content() {
        auto* content = new QLabel(QStringLiteral("content"));
        PopoverWindow panel(content);
        QCOMPARE(panel.windowFlags(), Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool);
        QVERIFY(panel.testAttribute(Qt::WA_TranslucentBackground));
        QCOMPARE(panel.minimumSize(), QSize(480, 580));
        QCOMPARE(panel.maximumSize(), QSize(480, 580));
        panel.toggle(QRectF(1000, 0, 25, 24));
        QCOMPARE(content->size(), QSize(464, 564));
        QCOMPARE(content->parentWidget(), &panel);
    }

    void the_panel_paints_a_rounded_dark_body_with_transparent_corners() {
        auto* content = new QWidget;
        PopoverWindow panel(content);
        panel.toggle(QRectF(1000, 0, 25, 24));
        const QImage picture = panel.grab().toImage();
        quillora::testing::save_screenshot(panel, QStringLiteral("panel"));
        QCOMPARE(qAlpha(picture.pixel(0, 0)), 0);
        QCOMPARE(qAlpha(picture.pixel(479, 579)), 0);
        const QColor body = picture.pixelColor(4, 290);
        QCOMPARE(body.alpha(), 245);
        QVERIFY(qAbs(body.red() - 30) <= 1 && qAbs(body.green() - 30) <= 1 && qAbs(body.blue() - 30) <= 1);
        const QColor edge = picture.pixelColor(0, 290);  // the outline, half covered
        QVERIFY(edge.red() > 35 && edge.red() <= 60);
    }

    void content_comes_back_out_from_the_end_each_window_puts_it() {
        auto* first = new QLabel;
        PopoverWindow panel(first);
        auto* second = new QLabel;
        panel.set_content(second);
        QCOMPARE(panel.take_content(), second);
        QCOMPARE(panel.take_content(), first);
        QCOMPARE(panel.take_content(), nullptr);
        DetachedWindow window;
        window.set_content(first);
        window.set_content(second);
        QCOMPARE(window.take_content(), first);
        QCOMPARE(window.take_content(), second);
        QCOMPARE(window.take_content(), nullptr);
        delete first;
        delete second;
    }

    void the_detached_window_reports_each_close_and_stays() {
        DetachedWindow window;
        QCOMPARE(window.windowTitle(), QStringLiteral("Quillora"));
        QCOMPARE(window.minimumSize(), QSize(480, 580));
        QCOMPARE(window.styleSheet(), QStringLiteral("background-color: #1e1e1e;"));
        QCOMPARE(window.layout()->contentsMargins(), QMargins(8, 8, 8, 8));
        QSignalSpy closed(&window, &DetachedWindow::closed);
        window.show();
        QVERIFY(!window.close());
        QVERIFY(!window.close());
        QCOMPARE(closed.count(), 2);
        QVERIFY(window.isVisible());
    }

    // What a press does while the panel at (100, 100) is open: the panel
    // stays, or "hides" it; either way the press reaches its receiver, so a
    // button pressed in another of the program's windows does its work.
    void presses_outside_the_panel_hide_it_unless_they_are_its_own_data() {
        QTest::addColumn<QString>("where");
        QTest::addColumn<bool>("hides");
        QTest::newRow("inside") << "inside" << false;
        QTest::newRow("a transparent corner") << "corner" << false;
        QTest::newRow("the last row and column") << "last point" << false;
        QTest::newRow("another window of the program") << "second window" << true;
        QTest::newRow("the status button docked in a tray") << "status button" << false;
        QTest::newRow("a menu of the panel past its edge") << "menu" << false;
        QTest::newRow("a dialog opened from the panel") << "dialog" << false;
        QTest::newRow("a dialog of the panel made without a parent") << "owned dialog" << false;
        QTest::newRow("a pop-up of another window") << "other popup" << false;
        QTest::newRow("a dialog of another window") << "other dialog" << true;
    }
    void presses_outside_the_panel_hide_it_unless_they_are_its_own() {
        QFETCH(QString, where);
        QFETCH(bool, hides);
        auto* content = new QWidget;
        auto* inner = new QPushButton(content);
        (new QVBoxLayout(content))->addWidget(inner);
        PopoverWindow panel(content);
        panel.toggle(QRectF(328, 0, 24, 96));  // top-left corner at (100, 100)
        QCOMPARE(panel.pos(), QPoint(100, 100));
        QWidget other;
        other.setGeometry(700, 100, 200, 200);
        other.show();

        QWidget* receiver = inner;
        QPoint point = panel.geometry().center();
        if (where == "corner") point = panel.pos();
        if (where == "last point") point = panel.pos() + QPoint(479, 579);
        if (where == "second window" || where == "status button") {
            receiver = &other;
            point = other.geometry().center();
        }
        if (where == "status button") (*status_items_)->button_window = &other;
        if (where == "menu" || where == "other popup") {
            auto* menu = new QMenu(where == "menu" ? static_cast<QWidget*>(inner) : &other);
            menu->addAction(QStringLiteral("Item"));
            menu->popup(QPoint(560, 300));
            receiver = menu;
            point = menu->geometry().center();
        }
        std::unique_ptr<QDialog> owned;
        if (where == "dialog" || where == "other dialog") {
            auto* dialog = new QDialog(where == "dialog" ? static_cast<QWidget*>(inner) : &other);
            dialog->setGeometry(800, 400, 200, 100);
            dialog->show();
            receiver = dialog;
            point = dialog->geometry().center();
        }
        if (where == "owned dialog") {
            // As the dialogs seam makes them: no parent, the panel's window as owner.
            owned = std::make_unique<QDialog>();
            owned->setGeometry(800, 400, 200, 100);
            owned->winId();
            owned->windowHandle()->setTransientParent(panel.windowHandle());
            owned->show();
            receiver = owned.get();
            point = owned->geometry().center();
        }
        QVERIFY(!panel.geometry().contains(point) || receiver == inner);

        PressWatch watch;
        receiver->installEventFilter(&watch);
        press(receiver, point);
        QCOMPARE(panel.isVisible(), !hides);
        QVERIFY(watch.arrived);

        // With the panel hidden the next press there passes too.
        if (hides) {
            watch.arrived = false;
            press(receiver, point);
            QVERIFY(watch.arrived);
        }
        receiver->removeEventFilter(&watch);
    }

    void only_presses_are_looked_at_data() {
        QTest::addColumn<int>("type");
        QTest::newRow("release") << int(QEvent::MouseButtonRelease);
        QTest::newRow("double click") << int(QEvent::MouseButtonDblClick);
        QTest::newRow("move") << int(QEvent::MouseMove);
        QTest::newRow("wheel") << int(QEvent::Wheel);
        QTest::newRow("key") << int(QEvent::KeyPress);
    }
    void only_presses_are_looked_at() {
        QFETCH(int, type);
        PopoverWindow panel(new QWidget);
        panel.toggle(QRectF(328, 0, 24, 96));
        QWidget other;
        other.setGeometry(700, 100, 200, 200);
        other.show();
        const QPointF global = other.geometry().center();
        const QPointF local = other.mapFromGlobal(global);
        std::unique_ptr<QEvent> event;
        if (type == QEvent::Wheel) {
            event = std::make_unique<QWheelEvent>(local, global, QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                                                  Qt::NoScrollPhase, false);
        } else if (type == QEvent::KeyPress) {
            event = std::make_unique<QKeyEvent>(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
        } else {
            event = std::make_unique<QMouseEvent>(static_cast<QEvent::Type>(type), local, local, global, Qt::LeftButton,
                                                  Qt::LeftButton, Qt::NoModifier);
        }
        QApplication::sendEvent(&other, event.get());
        QVERIFY(panel.isVisible());
    }

    void a_hidden_panel_lets_every_press_pass() {
        PopoverWindow panel(new QWidget);
        QWidget other;
        other.setGeometry(700, 100, 200, 200);
        other.show();
        PressWatch watch;
        other.installEventFilter(&watch);
        press(&other, other.geometry().center());
        QVERIFY(watch.arrived);
        QVERIFY(!panel.isVisible());
    }
};

QTEST_MAIN(TestPopoverWindow)
#include "test_popover_window.moc"
