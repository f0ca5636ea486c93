#include "core/text.h"

#include <QString>
#include <QTest>

#include <random>

namespace text = quillora::text;

Q_DECLARE_METATYPE(std::string)

class TestText : public QObject {
    Q_OBJECT

private slots:
    void length_counts_code_points_data();
    void length_counts_code_points();
    void slice_clamps_like_python();
    void strip_uses_the_python_whitespace_set_data();
    void strip_uses_the_python_whitespace_set();
    void invalid_bytes_are_dropped_or_replaced();
    void whole_buffer_helpers_agree_with_a_reference_decoder();
    void text_cut_at_complete_prefixes_decodes_as_the_whole();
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
    const std::string s =
        "a\xf0\x9f\x98\x80"
        "b\xe6\x97\xa5";  // a 😀 b 日
    QCOMPARE(text::slice(s, 1, 3), std::string("\xf0\x9f\x98\x80"
                                               "b"));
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
    const std::string bad =
        "a\xff"
        "b\xc3"
        "c\xed\xa0\x80";  // stray byte, truncated, surrogate
    QVERIFY(!text::is_valid_utf8(bad));
    QCOMPARE(text::drop_invalid_utf8(bad), std::string("abc"));
    QCOMPARE(text::length(bad), std::size_t{8});
    QCOMPARE(text::lstrip("  a "), std::string("a "));
    QCOMPARE(text::rstrip("  a "), std::string("  a"));
}

namespace {

// Random bytes in runs: long ASCII stretches, well-formed sequences of every
// length, and the ill-formed kinds (stray continuation bytes, truncated and
// overlong sequences, surrogates, bytes that never occur in UTF-8).
std::string random_bytes(std::mt19937& random, bool valid_only) {
    static const char* const pieces[] = {"plain ascii text!",
                                         "a",
                                         "\xc3\xa9",
                                         "\xe6\x97\xa5",
                                         "\xf0\x9f\x98\x80",
                                         "\xef\xbb\xbf",
                                         "\r\n",
                                         "\n",
                                         " ",
                                         "\t",
                                         "\xc2\xa0",
                                         "\xe3\x80\x80",
                                         "\xc2\x85"};
    static const char* const bad[] = {"\x80",     "\xbf",         "\xc3",         "\xe6\x97",         "\xf0\x9f\x98",
                                      "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff",
                                      "\xfe"};
    std::string out;
    const int count = std::uniform_int_distribution<int>(0, 40)(random);
    for (int i = 0; i < count; ++i) {
        if (!valid_only && random() % 4 == 0) {
            out += bad[random() % (sizeof bad / sizeof *bad)];
        } else {
            out += pieces[random() % (sizeof pieces / sizeof *pieces)];
        }
    }
    return out;
}

}  // namespace

void TestText::whole_buffer_helpers_agree_with_a_reference_decoder() {
    // Qt's decoder is the reference for validity and for the code points of
    // valid text; the code-point form is the reference for the rest.
    std::mt19937 random(20);
    for (int round = 0; round < 4000; ++round) {
        const std::string bytes = random_bytes(random, round % 3 == 0);
        // Qt drops a leading byte-order mark, so the text it reads starts with "x".
        const QByteArray raw = "x" + QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
        const bool qt_valid = QString::fromUtf8(raw).toUtf8() == raw;
        QCOMPARE(text::is_valid_utf8(bytes), qt_valid);
        const std::u32string cps = text::to_code_points(bytes);
        QCOMPARE(text::length(bytes), cps.size());
        if (qt_valid) QCOMPARE(cps.size() + 1, static_cast<std::size_t>(QString::fromUtf8(raw).toUcs4().size()));
        const std::string dropped = text::drop_invalid_utf8(bytes);
        QVERIFY(text::is_valid_utf8(dropped));
        QCOMPARE(dropped == bytes, qt_valid);
        std::string in_place = bytes;
        text::drop_invalid_utf8_in_place(in_place);
        QCOMPARE(in_place, dropped);
        const std::size_t start = random() % (cps.size() + 2);
        const std::size_t end = random() % (cps.size() + 2);
        const std::u32string_view view = cps;
        const std::string expected =
            start < end && start < cps.size() ? text::from_code_points(view.substr(start, end - start)) : std::string();
        QCOMPARE(text::slice(bytes, start, end), expected);
        // Stripping the bytes keeps what stripping the code points keeps.
        QCOMPARE(text::to_code_points(text::strip(bytes)), std::u32string(text::strip(view)));
        QCOMPARE(text::is_blank(bytes), text::strip(view).empty());
        const std::string left = text::lstrip(bytes);
        const std::string right = text::rstrip(bytes);
        QVERIFY(bytes.size() >= left.size() && bytes.compare(bytes.size() - left.size(), left.size(), left) == 0);
        QVERIFY(bytes.compare(0, right.size(), right) == 0);
        QCOMPARE(text::strip(left), text::strip(bytes));
        QCOMPARE(text::strip(right), text::strip(bytes));
        QVERIFY(text::strip(bytes).empty() || text::lstrip(right) == text::strip(bytes));
    }
}

void TestText::text_cut_at_complete_prefixes_decodes_as_the_whole() {
    std::mt19937 random(21);
    for (int round = 0; round < 4000; ++round) {
        const std::string bytes = random_bytes(random, false);
        const std::size_t cut = random() % (bytes.size() + 1);
        const std::size_t kept = text::complete_prefix_length(std::string_view(bytes).substr(0, cut));
        QVERIFY(kept <= cut && cut - kept <= 3);
        const std::string head = bytes.substr(0, kept);
        const std::string tail = bytes.substr(kept);
        QCOMPARE(text::drop_invalid_utf8(head) + text::drop_invalid_utf8(tail), text::drop_invalid_utf8(bytes));
        QCOMPARE(text::length(head) + text::length(tail), text::length(bytes));
    }
    QCOMPARE(text::complete_prefix_length("ab\xe6\x97"), std::size_t(2));
    QCOMPARE(text::complete_prefix_length("ab\xe6\x97\xa5"), std::size_t(5));
    QCOMPARE(text::complete_prefix_length("ab\xff"), std::size_t(3));
    QCOMPARE(text::complete_prefix_length(""), std::size_t(0));
}

QTEST_GUILESS_MAIN(TestText)
#include "test_text.moc"
