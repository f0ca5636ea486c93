#include "menubar/app.h"

#include "menubar/popover_window.h"
#include "services/database/brain_repository.h"
#include "services/database/chat_feed_item_repository.h"
#include "services/database/session_repository.h"
#include "services/sessions/audio_service.h"
#include "support/screenshots.h"
#include "support/test_app.h"
#include "support/x11_desktop.h"
#include "ui/widgets/audit_view.h"
#include "ui/widgets/live_view.h"
#include "ui/widgets/popover_content.h"

#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <optional>

namespace x11 = quillora::testing::x11;
using quillora::testing::TestApp;

namespace {

// Qt's XEmbed tray icon is a small widget of its own, docked in the tray.
QWidget* tray_icon_widget() {
    for (QWidget* widget : QApplication::allWidgets()) {
        if (widget->inherits("QSystemTrayIconSys") && widget->isVisible()) return widget;
    }
    return nullptr;
}

QPoint tray_icon_centre() {
    const QWidget* icon = tray_icon_widget();
    return icon ? icon->mapToGlobal(icon->rect().center()) : QPoint();
}

// The tray item's frame on the screen once the tray has docked it: Qt shows
// its widget at once, and the tray moves it to the tray's end when it takes
// it in.
std::optional<QRect> docked_icon_frame() {
    const QWidget* icon = tray_icon_widget();
    if (!icon) return std::nullopt;
    const QRect frame(icon->mapToGlobal(QPoint(0, 0)), icon->size());
    if (frame.x() <= 0) return std::nullopt;
    return frame;
}

bool click_at(QPoint point, int button) {
    return x11::xdotool(
        {"mousemove", QString::number(point.x()), QString::number(point.y()), "click", QString::number(button)});
}

}  // namespace

// The shell on the desktop of the test run: Xvfb, an XEmbed tray the test
// starts, the tray item clicked and the hot key typed through XTEST.
class TestShellX11 : public QObject {
    Q_OBJECT

    std::unique_ptr<x11::Tray> tray_;
    std::unique_ptr<TestApp> app_;

private slots:
    void init() {
        QVERIFY2(qEnvironmentVariableIsSet("DISPLAY"), "run through scripts/test, which starts Xvfb");
        tray_ = std::make_unique<x11::Tray>();
        QVERIFY(tray_->wait_until_ready());
        app_ = std::make_unique<TestApp>(TestApp::Options{.system_desktop = true});
        QTRY_VERIFY_WITH_TIMEOUT(docked_icon_frame().has_value(), 10000);
        QVERIFY2(x11::wait_until_drawn(*docked_icon_frame()), "the tray item is blank");
    }
    void cleanup() {
        app_.reset();
        tray_.reset();
    }

    void a_left_click_on_the_tray_item_opens_the_panel_under_it() {
        const QWidget* icon = tray_icon_widget();
        const QRect icon_frame(icon->mapToGlobal(QPoint(0, 0)), icon->size());
        QVERIFY(click_at(tray_icon_centre(), 1));
        QTRY_VERIFY_WITH_TIMEOUT((*app_)->popover().isVisible(), 5000);
        quillora::PopoverWindow& panel = (*app_)->popover();
        QCOMPARE(panel.geometry().top(), icon_frame.bottom() + 1 + 4);
        QVERIFY(panel.geometry().right() < QGuiApplication::primaryScreen()->geometry().right() - 9);
        QVERIFY2(x11::wait_until_drawn(panel.geometry(), 3), "the panel is blank");
        quillora::testing::save_screenshot(panel, QStringLiteral("panel-under-tray"));

        QVERIFY(click_at(tray_icon_centre(), 1));
        QTRY_VERIFY_WITH_TIMEOUT(!panel.isVisible(), 5000);
    }

    // The panel is open; the audit window stands beside it. The first click
    // on its copy button closes the panel and copies the session.
    void a_click_in_another_window_closes_the_panel_and_still_does_its_work() {
        using namespace quillora;
        const Brain brain = database::BrainRepository(*(*app_)->db).create(Brain{.name = "Audited"});
        auto* live = app_->content().findChild<LiveView*>();
        live->refresh_brains();
        app_->content().findChild<QStackedWidget*>()->setCurrentWidget(live);
        const std::string session = live->current_session()->id;
        database::ChatFeedItemRepository(*(*app_)->db)
            .create(ChatFeedItem{.session_id = session, .content = "You: hello from the audit"});

        QVERIFY(click_at(tray_icon_centre(), 1));
        PopoverWindow& panel = (*app_)->popover();
        QTRY_VERIFY_WITH_TIMEOUT(panel.isVisible(), 5000);
        QPushButton* details = nullptr;
        for (QPushButton* button : live->findChildren<QPushButton*>()) {
            if (button->toolTip() == QStringLiteral("Session details")) details = button;
        }
        QVERIFY(details);
        QVERIFY2(x11::wait_until_drawn(panel.geometry(), 3), "the panel is blank");
        QVERIFY(click_at(details->mapToGlobal(details->rect().center()), 1));
        QTRY_VERIFY_WITH_TIMEOUT(live->audit_window() && live->audit_window()->isVisible(), 5000);
        AuditWindow& audit = *live->audit_window();
        QVERIFY(panel.isVisible());
        // Beside the panel, so its copy button is outside the panel's rectangle.
        audit.move(20, 200);
        QVERIFY(QTest::qWaitForWindowExposed(&audit));
        // The click goes by the server's idea of where the window is, which
        // follows the move a moment later on a busy machine.
        QTRY_VERIFY_WITH_TIMEOUT(x11::window_geometry(audit.winId()) == audit.geometry(), 20000);
        QVERIFY2(x11::wait_until_drawn(audit.geometry(), 3), "the audit window is blank");
        const QPoint copy = audit.copy_button()->mapToGlobal(audit.copy_button()->rect().center());
        QVERIFY(!panel.geometry().contains(copy));

        QGuiApplication::clipboard()->setText(QStringLiteral("what was there before"));
        QVERIFY(click_at(copy, 1));
        QTRY_VERIFY_WITH_TIMEOUT(!panel.isVisible(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(QGuiApplication::clipboard()->text().contains(QStringLiteral("hello from the audit")),
                                 5000);
    }

    void super_shift_l_once_toggles_recording_once_on_the_main_thread() {
        std::vector<std::pair<bool, QThread*>> toggles;
        QObject::connect(
            &app_->content(), &quillora::PopoverContent::recording_changed, &app_->content(),
            [&](bool recording) { toggles.emplace_back(recording, QThread::currentThread()); }, Qt::DirectConnection);
        QVERIFY(x11::xdotool({"key", "super+shift+l"}));
        QTRY_VERIFY_WITH_TIMEOUT((*app_)->audio_service->get_current_session() != nullptr, 5000);
        QTest::qWait(800);
        QVERIFY((*app_)->audio_service->get_current_session() != nullptr);
        QCOMPARE(toggles.size(), std::size_t(1));
        QCOMPARE(toggles.front().first, true);
        QCOMPARE(toggles.front().second, QCoreApplication::instance()->thread());
        QCOMPARE(quillora::database::SessionRepository(*(*app_)->db).get_recent(10).size(), std::size_t(1));
        QVERIFY(x11::xdotool({"key", "super+shift+l"}));
        QTRY_VERIFY_WITH_TIMEOUT((*app_)->audio_service->get_current_session() == nullptr, 5000);
    }

    void the_right_click_menu_quits() {
        QTimer::singleShot(0, [] {
            QVERIFY(click_at(tray_icon_centre(), 3));
            QMenu* menu = nullptr;
            QTRY_VERIFY_WITH_TIMEOUT((menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) != nullptr, 5000);
            QCOMPARE(menu->actions().front()->text(), QStringLiteral("Quit Quillora"));
            // Shown by Qt is not yet on the screen: a click before then goes elsewhere.
            QVERIFY2(x11::wait_until_drawn(menu->geometry()), "the menu is blank");
            const QPoint entry = menu->mapToGlobal(menu->actionGeometry(menu->actions().front()).center());
            QVERIFY(click_at(entry, 1));
        });
        QTimer::singleShot(20000, [] { QApplication::exit(7); });  // never hang the run
        QCOMPARE(QApplication::exec(), 0);
    }
};

QTEST_MAIN(TestShellX11)
#include "test_shell_x11.moc"
