#include "platform/linux/tray_status_item.h"

#include "support/x11_desktop.h"

#include <QApplication>
#include <QMenu>
#include <QtTest>

#include <optional>
#include <vector>

namespace x11 = quillora::testing::x11;
using quillora::platform::StatusEventType;
using quillora::platform::StatusImage;

namespace {

StatusImage white_square() {
    QImage pixels(36, 36, QImage::Format_ARGB32);
    pixels.fill(Qt::white);
    return StatusImage{.pixels = pixels};
}

// The tray docks the item at its right end, at the top of the screen; until
// then the item's window sits at the origin.
bool docked(quillora::platform::StatusItem& item) {
    const std::optional<QRectF> frame = item.window_frame();
    return frame && frame->x() > 0;
}

// Whether the screen shows the item's white square there: the item's window
// is on the screen and drawn, so a click there reaches it.
bool shows_white_square(const QRectF& frame) {
    const QImage picture = x11::grab_screen(frame.toRect());
    return !picture.isNull() && picture.pixelColor(picture.rect().center()) == QColor(Qt::white);
}

QString centre_of(const QRectF& frame) {
    return QString::number(static_cast<int>(frame.center().x())) + QLatin1Char(' ') +
           QString::number(static_cast<int>(frame.center().y()));
}

}  // namespace

// The tray back end on the test run's Xvfb, with an XEmbed tray (trayer)
// started by the test and clicks typed through XTEST.
class TestTrayStatusItem : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY2(qEnvironmentVariableIsSet("DISPLAY"), "run through scripts/test, which starts Xvfb");
    }

    void without_a_tray_the_status_area_is_missing() {
        QVERIFY(!x11::tray_present());
        QVERIFY(!quillora::platform::tray::make_status_item_platform()->is_available());
    }

    void clicks_on_the_tray_item_arrive_as_left_and_right_mouse_ups() {
        x11::Tray tray;
        QVERIFY(tray.wait_until_ready());
        const auto platform = quillora::platform::tray::make_status_item_platform();
        QTRY_VERIFY_WITH_TIMEOUT(platform->is_available(), 5000);
        const auto item = platform->make_status_item();
        std::vector<std::optional<StatusEventType>> events;
        item->set_action([&] { events.push_back(platform->current_event()); });
        item->set_image(white_square());
        QTRY_VERIFY_WITH_TIMEOUT(docked(*item), 10000);
        const QRectF frame = *item->window_frame();
        QVERIFY(frame.width() > 0 && frame.height() > 0);
        QTRY_VERIFY_WITH_TIMEOUT(shows_white_square(frame), 20000);

        QVERIFY(x11::xdotool(QStringLiteral("mousemove %1 click 1").arg(centre_of(frame)).split(u' ')));
        QTRY_COMPARE_WITH_TIMEOUT(events.size(), std::size_t(1), 5000);
        QCOMPARE(events.back(), std::optional(StatusEventType::LeftMouseUp));
        QVERIFY(x11::xdotool(QStringLiteral("mousemove %1 click 3").arg(centre_of(frame)).split(u' ')));
        QTRY_COMPARE_WITH_TIMEOUT(events.size(), std::size_t(2), 5000);
        QCOMPARE(events.back(), std::optional(StatusEventType::RightMouseUp));
        // Outside an action there is no event.
        QCOMPARE(platform->current_event(), std::nullopt);
    }

    void the_menu_pops_up_at_the_pointer_and_its_item_runs_its_action() {
        x11::Tray tray;
        QVERIFY(tray.wait_until_ready());
        const auto platform = quillora::platform::tray::make_status_item_platform();
        const auto item = platform->make_status_item();
        item->set_image(white_square());
        QTRY_VERIFY_WITH_TIMEOUT(docked(*item), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(shows_white_square(*item->window_frame()), 20000);
        const auto menu = platform->make_menu();
        int chosen = 0;
        menu->add_item("Quit Quillora", "q", [&] { ++chosen; });
        item->pop_up_menu(*menu);
        QMenu* shown = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((shown = qobject_cast<QMenu*>(QApplication::activePopupWidget())) != nullptr, 5000);
        QCOMPARE(shown->actions().size(), 1);
        QCOMPARE(shown->actions().front()->text(), QStringLiteral("Quit Quillora"));
        QCOMPARE(shown->actions().front()->shortcut(), QKeySequence(QStringLiteral("Ctrl+Q")));
        // Shown by Qt is not yet on the screen: a click before then goes elsewhere.
        QVERIFY2(x11::wait_until_drawn(shown->geometry()), "the menu is blank");
        const QRect entry = shown->actionGeometry(shown->actions().front());
        const QPoint target = shown->mapToGlobal(entry.center());
        QVERIFY(x11::xdotool(QStringLiteral("mousemove %1 %2 click 1").arg(target.x()).arg(target.y()).split(u' ')));
        QTRY_COMPARE_WITH_TIMEOUT(chosen, 1, 5000);
    }

    void a_title_is_drawn_as_the_icon() {
        x11::Tray tray;
        QVERIFY(tray.wait_until_ready());
        const auto platform = quillora::platform::tray::make_status_item_platform();
        const auto item = platform->make_status_item();
        item->set_title("QU");
        item->set_image(std::nullopt);
        QTRY_VERIFY_WITH_TIMEOUT(docked(*item), 10000);
        const QRect frame = item->window_frame()->toRect();
        QVERIFY(x11::wait_until_drawn(frame));
    }
};

QTEST_MAIN(TestTrayStatusItem)
#include "test_tray_status_item.moc"
