#include "menubar/hotkeys.h"

#include "support/scripted_shell.h"

#include <QtTest>

#include <atomic>
#include <thread>

using quillora::GlobalHotkeyManager;
using quillora::testing::ScopedHotkeys;

class TestHotkeys : public QObject {
    Q_OBJECT

private slots:
    void the_manager_listens_for_super_shift_l_from_start_to_stop() {
        ScopedHotkeys hotkeys;
        std::atomic<int> presses = 0;
        std::thread::id thread;
        GlobalHotkeyManager manager([&] {
            thread = std::this_thread::get_id();
            ++presses;
        });
        QCOMPARE(hotkeys->listeners_made, 0);  // listens to nothing before start
        manager.start();
        QCOMPARE(hotkeys->descriptions, std::vector<std::string>{"<cmd>+<shift>+l"});
        QCOMPARE(hotkeys->listeners_started, 1);
        QVERIFY(hotkeys->type({"<cmd>", "<shift>", "l"}));
        QCOMPARE(presses.load(), 1);
        QVERIFY(thread != std::this_thread::get_id());
        QVERIFY(hotkeys->type({"<shift>", "l"}));
        QCOMPARE(presses.load(), 1);
        manager.stop();
        QCOMPARE(hotkeys->listeners_stopped, 1);
        QVERIFY(!hotkeys->type({"<cmd>", "<shift>", "l"}));  // the listener is gone
        QCOMPARE(presses.load(), 1);
        manager.stop();  // nothing runs: nothing happens
        QCOMPARE(hotkeys->listeners_stopped, 1);
    }

    void starting_again_replaces_the_running_listener() {
        ScopedHotkeys hotkeys;
        std::atomic<int> presses = 0;
        GlobalHotkeyManager manager([&] { ++presses; });
        manager.start();
        manager.start();
        QCOMPARE(hotkeys->listeners_made, 2);
        QCOMPARE(hotkeys->listeners_stopped, 1);
        QVERIFY(hotkeys->type({"l", "<shift>", "<cmd>"}));
        QCOMPARE(presses.load(), 1);
    }
};

QTEST_GUILESS_MAIN(TestHotkeys)
#include "test_hotkeys.moc"
