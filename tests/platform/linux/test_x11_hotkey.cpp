#include "platform/linux/x11_hotkey.h"

#include "support/x11_desktop.h"

#include <QtTest>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
namespace x11 = quillora::testing::x11;

namespace {

// Counts the hot key's actions and the threads they ran on.
struct Presses {
    std::atomic<int> count = 0;
    std::mutex lock;
    std::vector<std::thread::id> threads;

    quillora::platform::HotkeyAction action() {
        return [this] {
            std::lock_guard guard(lock);
            threads.push_back(std::this_thread::get_id());
            ++count;
        };
    }
};

// Key events arrive at the listener a moment after xdotool returns, and the
// listener hears keys a moment after start() returned.
void settle() { QTest::qWait(400); }

std::unique_ptr<quillora::platform::KeyboardListener> listen(Presses& presses) {
    auto listener = quillora::platform::x11::make_hotkey_platform()->make_listener(
        {{"<cmd>+<shift>+l", presses.action()}});
    listener->start();
    settle();
    return listener;
}

}  // namespace

// The X11 back end of the global hot key, heard through XInput2 raw events on
// the Xvfb of the test run; the keys are typed through XTEST.
class TestX11Hotkey : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY2(qEnvironmentVariableIsSet("DISPLAY"), "run through scripts/test, which starts Xvfb"); }

    void super_shift_l_typed_once_fires_once_on_the_listeners_thread() {
        Presses presses;
        const auto listener = listen(presses);
        QVERIFY(x11::xdotool({"key", "super+shift+l"}));
        QTRY_COMPARE_WITH_TIMEOUT(presses.count.load(), 1, 5000);
        settle();
        QCOMPARE(presses.count.load(), 1);
        std::lock_guard guard(presses.lock);
        QVERIFY(presses.threads.front() != std::this_thread::get_id());
    }

    void keys_held_down_fire_once_and_l_pressed_again_fires_again() {
        Presses presses;
        const auto listener = listen(presses);
        QVERIFY(x11::xdotool({"keydown", "l", "keydown", "shift", "keydown", "super"}));
        QTRY_COMPARE_WITH_TIMEOUT(presses.count.load(), 1, 5000);
        QVERIFY(x11::xdotool({"keyup", "l", "keydown", "l"}));
        QTRY_COMPARE_WITH_TIMEOUT(presses.count.load(), 2, 5000);
        QVERIFY(x11::xdotool({"keyup", "l", "keyup", "shift", "keyup", "super"}));
        settle();
        QCOMPARE(presses.count.load(), 2);
    }

    void other_combinations_do_nothing() {
        Presses presses;
        const auto listener = listen(presses);
        QVERIFY(x11::xdotool({"key", "shift+l", "key", "super+l", "key", "ctrl+shift+l", "key", "super+shift+k"}));
        settle();
        QCOMPARE(presses.count.load(), 0);
    }

    // Listening is not grabbing: the window with the focus gets the keys too.
    void the_focused_window_still_receives_the_keys() {
        Display* display = XOpenDisplay(nullptr);
        QVERIFY(display);
        const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 50, 50, 0, 0, 0);
        XSelectInput(display, window, KeyPressMask | StructureNotifyMask);
        XMapWindow(display, window);
        XEvent event;
        do XNextEvent(display, &event);
        while (event.type != MapNotify);
        XSetInputFocus(display, window, RevertToParent, CurrentTime);
        XSync(display, False);

        Presses presses;
        const auto listener = listen(presses);
        QVERIFY(x11::xdotool({"key", "super+shift+l"}));
        QTRY_COMPARE_WITH_TIMEOUT(presses.count.load(), 1, 5000);
        bool window_got_l = false;
        while (XPending(display) > 0) {
            XNextEvent(display, &event);
            if (event.type == KeyPress && XLookupKeysym(&event.xkey, 0) == XK_l) window_got_l = true;
        }
        XDestroyWindow(display, window);
        XCloseDisplay(display);
        QVERIFY(window_got_l);
    }

    void a_stopped_listener_calls_nothing() {
        Presses presses;
        const auto listener = listen(presses);
        listener->stop();
        QVERIFY(x11::xdotool({"key", "super+shift+l"}));
        settle();
        QCOMPARE(presses.count.load(), 0);
    }

    void without_a_display_start_returns_and_nothing_fires() {
        const QByteArray display = qgetenv("DISPLAY");
        qputenv("DISPLAY", ":4093");  // no server there
        Presses presses;
        const auto listener = listen(presses);  // the listener's thread has looked for the display
        qputenv("DISPLAY", display);
        QVERIFY(x11::xdotool({"key", "super+shift+l"}));
        settle();
        QCOMPARE(presses.count.load(), 0);
        listener->stop();
    }

    void key_names_are_normalised_data() {
        QTest::addColumn<qulonglong>("symbol");
        QTest::addColumn<QString>("name");
        QTest::newRow("left super") << qulonglong(XK_Super_L) << "<cmd>";
        QTest::newRow("right super") << qulonglong(XK_Super_R) << "<cmd>";
        QTest::newRow("left shift") << qulonglong(XK_Shift_L) << "<shift>";
        QTest::newRow("right shift") << qulonglong(XK_Shift_R) << "<shift>";
        QTest::newRow("right control") << qulonglong(XK_Control_R) << "<ctrl>";
        QTest::newRow("left alt") << qulonglong(XK_Alt_L) << "<alt>";
        QTest::newRow("l") << qulonglong(XK_l) << "l";
        QTest::newRow("L") << qulonglong(XK_L) << "l";
        QTest::newRow("digit") << qulonglong(XK_5) << "5";
        QTest::newRow("a function key") << qulonglong(XK_F5) << "";
        QTest::newRow("space") << qulonglong(XK_space) << "";
    }
    void key_names_are_normalised() {
        QFETCH(qulonglong, symbol);
        QFETCH(QString, name);
        QCOMPARE(QString::fromStdString(quillora::platform::x11::key_name(symbol)), name);
    }
};

QTEST_GUILESS_MAIN(TestX11Hotkey)
#include "test_x11_hotkey.moc"
