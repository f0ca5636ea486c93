#include "platform/linux/x11_hotkey.h"

#include "support/x11_desktop.h"

#include <QtTest>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <QElapsedTimer>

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

// Two more hot keys beside the one under test, typed as markers; of
// modifiers only, so they make no other program type or click. The listener
// opens its connection and selects the keys on its own thread, a moment
// after start() returned: Ctrl+Alt is typed until it has heard one. Keys
// reach it in the order they were typed: once it has heard an Alt+Shift
// typed after some keys, it has heard those keys too.
constexpr int HEARING_LIMIT_MS = 20000;

struct Listening {
    Presses presses;
    std::atomic<int> ready_markers = 0;
    std::atomic<int> order_markers = 0;
    int order_markers_typed = 0;
    std::unique_ptr<quillora::platform::KeyboardListener> listener;

    // Every key typed before this has been heard when it returns true.
    bool heard_up_to_here() {
        if (!x11::xdotool({"key", "alt+shift"})) return false;
        ++order_markers_typed;
        return QTest::qWaitFor([&] { return order_markers >= order_markers_typed; }, HEARING_LIMIT_MS);
    }
};

// A started listener for Super+Shift+L that hears keys; null when it never did.
bool holds_focus(Display* display, Window window) {
    Window focused = 0;
    int revert_to = 0;
    XGetInputFocus(display, &focused, &revert_to);
    return focused == window;
}

std::unique_ptr<Listening> listen() {
    auto listening = std::make_unique<Listening>();
    Listening* raw = listening.get();
    listening->listener = quillora::platform::x11::make_hotkey_platform()->make_listener(
        {{"<cmd>+<shift>+l", listening->presses.action()},
         {"<ctrl>+<alt>", [raw] { ++raw->ready_markers; }},
         {"<alt>+<shift>", [raw] { ++raw->order_markers; }}});
    listening->listener->start();
    // Typed keys go to the window under the pointer: none is there.
    if (!x11::park_pointer()) return nullptr;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < HEARING_LIMIT_MS) {
        if (!x11::xdotool({"key", "ctrl+alt"})) return nullptr;
        if (QTest::qWaitFor([raw] { return raw->ready_markers > 0; }, 500)) return listening;
    }
    return nullptr;
}

}  // namespace

// The X11 back end of the global hot key, heard through XInput2 raw events on
// the Xvfb of the test run; the keys are typed through XTEST.
class TestX11Hotkey : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY2(qEnvironmentVariableIsSet("DISPLAY"), "run through scripts/test, which starts Xvfb");
    }

    void super_shift_l_typed_once_fires_once_on_the_listeners_thread() {
        const auto listening = listen();
        QVERIFY2(listening, "the listener never heard a key");
        Presses& presses = listening->presses;
        QVERIFY(x11::xdotool({"key", "super+shift+l"}));
        QVERIFY(listening->heard_up_to_here());
        QCOMPARE(presses.count.load(), 1);
        std::lock_guard guard(presses.lock);
        QVERIFY(presses.threads.front() != std::this_thread::get_id());
    }

    void keys_held_down_fire_once_and_l_pressed_again_fires_again() {
        const auto listening = listen();
        QVERIFY2(listening, "the listener never heard a key");
        Presses& presses = listening->presses;
        QVERIFY(x11::xdotool({"keydown", "l", "keydown", "shift", "keydown", "super"}));
        QTRY_COMPARE_WITH_TIMEOUT(presses.count.load(), 1, HEARING_LIMIT_MS);
        QVERIFY(x11::xdotool({"keyup", "l", "keydown", "l"}));
        QTRY_COMPARE_WITH_TIMEOUT(presses.count.load(), 2, HEARING_LIMIT_MS);
        QVERIFY(x11::xdotool({"keyup", "l", "keyup", "shift", "keyup", "super"}));
        QVERIFY(listening->heard_up_to_here());
        QCOMPARE(presses.count.load(), 2);
    }

    void other_combinations_do_nothing() {
        const auto listening = listen();
        QVERIFY2(listening, "the listener never heard a key");
        QVERIFY(x11::xdotool({"key", "shift+l", "key", "super+l", "key", "ctrl+shift+l", "key", "super+shift+k"}));
        QVERIFY(listening->heard_up_to_here());
        QCOMPARE(listening->presses.count.load(), 0);
    }

    // Listening is not grabbing: the window with the focus gets the keys too.
    // The windows of tests running beside this one on the same display may
    // take the focus; a press made while the window did not hold it is typed
    // again, so only a key that reached the listener alone fails the test.
    void the_focused_window_still_receives_the_keys() {
        Display* display = XOpenDisplay(nullptr);
        QVERIFY(display);
        const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 50, 50, 0, 0, 0);
        XSelectInput(display, window, KeyPressMask | StructureNotifyMask);
        XMapWindow(display, window);
        XEvent event;
        do XNextEvent(display, &event);
        while (event.type != MapNotify);

        const auto listening = listen();
        QVERIFY2(listening, "the listener never heard a key");
        constexpr int ATTEMPTS = 5;
        bool window_got_l = false;
        bool focus_held = false;
        for (int attempt = 1; attempt <= ATTEMPTS && !window_got_l; ++attempt) {
            XSetInputFocus(display, window, RevertToParent, CurrentTime);
            XSync(display, False);
            QVERIFY(x11::xdotool({"key", "super+shift+l"}));
            QTRY_COMPARE_WITH_TIMEOUT(listening->presses.count.load(), attempt, HEARING_LIMIT_MS);
            // The server sent the window its key events along with the
            // listener's, so after a round trip they are all in this
            // connection's queue.
            XSync(display, False);
            while (XPending(display) > 0) {
                XNextEvent(display, &event);
                if (event.type == KeyPress && XLookupKeysym(&event.xkey, 0) == XK_l) window_got_l = true;
            }
            focus_held = holds_focus(display, window);
            if (focus_held) break;
        }
        XDestroyWindow(display, window);
        XCloseDisplay(display);
        QVERIFY2(window_got_l || focus_held, "another window held the focus at every attempt");
        QVERIFY(window_got_l);
    }

    void a_stopped_listener_calls_nothing() {
        const auto listening = listen();
        QVERIFY2(listening, "the listener never heard a key");
        listening->listener->stop();
        QVERIFY(x11::xdotool({"key", "super+shift+l"}));
        // A second listener hearing the keys typed after it shows that they
        // have gone out to every listener, the stopped one too.
        const auto second = listen();
        QVERIFY2(second, "the second listener never heard a key");
        QVERIFY(second->heard_up_to_here());
        QCOMPARE(listening->presses.count.load(), 0);
    }

    void without_a_display_start_returns_and_nothing_fires() {
        // The listener looks for its display on its own thread, whenever it
        // gets to it: DISPLAY names no server for the listener's whole life,
        // and the keys are typed on the test run's display all the same.
        const QByteArray display = qgetenv("DISPLAY");
        struct RestoredDisplay {
            QByteArray value;
            ~RestoredDisplay() { qputenv("DISPLAY", value); }
        } restored{display};
        qputenv("DISPLAY", ":4093");  // no server there
        Presses presses;
        {
            const auto listener =
                quillora::platform::x11::make_hotkey_platform()->make_listener({{"<cmd>+<shift>+l", presses.action()}});
            listener->start();
            QVERIFY(x11::xdotool({"key", "super+shift+l"}, QString::fromLocal8Bit(display)));
            // Nothing can show that nothing happened: this wait only gives a
            // listener that wrongly found a display the time to hear the keys.
            QTest::qWait(400);
            listener->stop();
        }  // its thread is joined before DISPLAY names the server again
        QCOMPARE(presses.count.load(), 0);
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
