#include "core/text.h"

#include <QTest>

namespace text = quillora::text;

Q_DECLARE_METATYPE(std::string)

class TestText : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void length_counts_code_points_data();
    void length_counts_code_points();
    void slice_clamps_like_python();
    void strip_uses_the_python_whitespace_set_data();
    void strip_uses_the_python_whitespace_set();
    void invalid_bytes_are_dropped_or_replaced();
};

void TestText::length_counts_code_points_data() {
    QTest::addColumn<std::string>("utf8");
    QTest::addColumn<int>("count");
    QTest::newRow("ascii") << std::string("hello") << 5;
    QTest::newRow("accent") << std::string("caf\xc3\xa9") << 4;
    QTest::newRow("cjk") << std::string("\xe6\x97\xa5\xe6\x9c\xac") << 2;
    QTest::newRow("emoji") << std::string("\xf0\x9f\x98\x80!") << 2;
    QTest::newRow("combining mark") << std::string("e\xcc\x81") << 2;
    QTest::newRow("empty") << std::string() << 0;
}

void TestText::length_counts_code_points() {
    QFETCH(std::string, utf8);
    QFETCH(int, count);
    QCOMPARE(text::length(utf8), static_cast<std::size_t>(count));
    QCOMPARE(text::from_code_points(text::to_code_points(utf8)), utf8);
}

void TestText::slice_clamps_like_python() {
    const std::string s = "a\xf0\x9f\x98\x80" "b\xe6\x97\xa5";  // a 😀 b 日
    QCOMPARE(text::slice(s, 1, 3), std::string("\xf0\x9f\x98\x80" "b"));
    QCOMPARE(text::slice(s, 2), std::string("b\xe6\x97\xa5"));
    QCOMPARE(text::slice(s, 3, 100), std::string("\xe6\x97\xa5"));
    QCOMPARE(text::slice(s, 10, 20), std::string());
    QCOMPARE(text::slice(s, 3, 1), std::string());
}

void TestText::strip_uses_the_python_whitespace_set_data() {
    QTest::addColumn<std::string>("input");
    QTest::addColumn<std::string>("stripped");
    QTest::newRow("ascii") << std::string(" \t\n x y \r\f\v") << std::string("x y");
    QTest::newRow("no-break space") << std::string("\xc2\xa0x\xc2\xa0") << std::string("x");
    QTest::newRow("ideographic space") << std::string("\xe3\x80\x80x") << std::string("x");
    QTest::newRow("file separator") << std::string("\x1cx\x1f") << std::string("x");
    QTest::newRow("next line") << std::string("x\xc2\x85") << std::string("x");
    QTest::newRow("zero width space is no whitespace") << std::string("\xe2\x80\x8bx") << std::string("\xe2\x80\x8bx");
    QTest::newRow("all blank") << std::string(" \n\t") << std::string();
}

void TestText::strip_uses_the_python_whitespace_set() {
    QFETCH(std::string, input);
    QFETCH(std::string, stripped);
    QCOMPARE(text::strip(input), stripped);
    QCOMPARE(text::is_blank(input), stripped.empty());
}

void TestText::invalid_bytes_are_dropped_or_replaced() {
    const std::string bad = "a\xff" "b\xc3" "c\xed\xa0\x80";  // stray byte, truncated, surrogate
    QVERIFY(!text::is_valid_utf8(bad));
    QCOMPARE(text::drop_invalid_utf8(bad), std::string("abc"));
    QCOMPARE(text::length(bad), std::size_t{8});
    QCOMPARE(text::lstrip("  a "), std::string("a "));
    QCOMPARE(text::rstrip("  a "), std::string("  a"));
}

QTEST_GUILESS_MAIN(TestText)
#include "test_text.moc"
