#include "platform/hotkey.h"

#include "core/error.h"

#include <QtTest>

#include <string>
#include <vector>

using quillora::platform::HotkeyMatcher;

Q_DECLARE_METATYPE(std::vector<std::string>)

// The listener facility's rule for one hot key, on normalised key names:
// "+p" presses, "-p" releases.
class TestHotkey : public QObject {
    Q_OBJECT

private slots:
    void the_combination_fires_once_per_completion_data() {
        QTest::addColumn<std::vector<std::string>>("events");
        QTest::addColumn<int>("fired");
        using Events = std::vector<std::string>;
        QTest::newRow("command, shift, l") << Events{"+<cmd>", "+<shift>", "+l"} << 1;
        QTest::newRow("l, shift, command") << Events{"+l", "+<shift>", "+<cmd>"} << 1;
        QTest::newRow("held down: the keyboard repeats l") << Events{"+<cmd>", "+<shift>", "+l", "+l", "+l", "+l"} << 1;
        QTest::newRow("l released and pressed again while the modifiers are held")
            << Events{"+<cmd>", "+<shift>", "+l", "-l", "+l"} << 2;
        QTest::newRow("a modifier released and pressed again")
            << Events{"+<cmd>", "+<shift>", "+l", "-<shift>", "+<shift>"} << 2;
        QTest::newRow("two presses one after the other")
            << Events{"+<cmd>", "+<shift>", "+l", "-l", "-<shift>", "-<cmd>", "+<cmd>", "+<shift>", "+l"} << 2;
        QTest::newRow("shift missing") << Events{"+<cmd>", "+l"} << 0;
        QTest::newRow("released before the set was complete") << Events{"+<cmd>", "-<cmd>", "+<shift>", "+l"} << 0;
        QTest::newRow("other keys change nothing") << Events{"+<cmd>", "+a", "+<shift>", "+<ctrl>", "+l"} << 1;
        QTest::newRow("a release of a key never pressed") << Events{"-l", "+<cmd>", "+<shift>", "+l"} << 1;
    }
    void the_combination_fires_once_per_completion() {
        QFETCH(std::vector<std::string>, events);
        QFETCH(int, fired);
        HotkeyMatcher matcher("<cmd>+<shift>+l");
        int count = 0;
        for (const std::string& event : events) {
            const std::string key = event.substr(1);
            if (event[0] == '+')
                count += matcher.press(key) ? 1 : 0;
            else
                matcher.release(key);
        }
        QCOMPARE(count, fired);
    }

    void descriptions_outside_the_notation_are_refused_data() {
        QTest::addColumn<QString>("description");
        QTest::newRow("empty") << "";
        QTest::newRow("an empty key") << "<cmd>++l";
        QTest::newRow("an unknown special key") << "<hyper>+l";
        QTest::newRow("an upper-case letter") << "<cmd>+L";
        QTest::newRow("a word") << "<cmd>+ell";
    }
    void descriptions_outside_the_notation_are_refused() {
        QFETCH(QString, description);
        QVERIFY_THROWS_EXCEPTION(quillora::Error, HotkeyMatcher(description.toStdString()));
    }

    void the_description_names_its_keys() {
        QCOMPARE(HotkeyMatcher("<cmd>+<shift>+l").keys(), (std::set<std::string>{"<cmd>", "<shift>", "l"}));
    }
};

QTEST_GUILESS_MAIN(TestHotkey)
#include "test_hotkey.moc"
