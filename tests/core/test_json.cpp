#include "core/error.h"
#include "core/json.h"

#include <QTest>

#include <cmath>
#include <limits>

using quillora::Json;
namespace json = quillora::json;

Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(quillora::Json)

class TestJson : public QObject {
    Q_OBJECT

private slots:
    void dumps_matches_python_text_form_data();
    void dumps_matches_python_text_form();
    void dumps_indented_matches_python_indented_form_data();
    void dumps_indented_matches_python_indented_form();
    void float_repr_matches_python_data();
    void float_repr_matches_python();
    void loads_round_trips_what_dumps_writes();
    void loads_accepts_python_extensions();
    void loads_keeps_the_last_value_of_a_repeated_key_at_its_first_place();
    void loads_rejects_malformed_text_data();
    void loads_rejects_malformed_text();
};

void TestJson::dumps_matches_python_text_form_data() {
    QTest::addColumn<Json>("value");
    QTest::addColumn<std::string>("expected");

    QTest::newRow("escapes") << Json("\x7f/\xc3\xa9\xf0\x9f\x98\x80\x01\b")
                             << std::string(R"("\u007f/\u00e9\ud83d\ude00\u0001\b")");
    QTest::newRow("short escapes") << Json("a\"b\\c\nd\re\tf\f") << std::string(R"("a\"b\\c\nd\re\tf\f")");
    QTest::newRow("line separator") << Json("\xe2\x80\xa8") << std::string(R"("\u2028")");
    QTest::newRow("key order kept") << Json::parse(R"({"zeta": 1, "alpha": 2, "mid": [true, false, null]})")
                                    << std::string(R"({"zeta": 1, "alpha": 2, "mid": [true, false, null]})");
    QTest::newRow("int and float apart") << Json::parse(R"([1, 1.0, -3, 2.5])") << std::string("[1, 1.0, -3, 2.5]");
    QTest::newRow("nested empty") << Json::parse(R"({"a": {}, "b": []})") << std::string(R"({"a": {}, "b": []})");
    QTest::newRow("non-ascii key") << Json::parse(R"({"é": "ü"})") << std::string(R"({"\u00e9": "\u00fc"})");
    QTest::newRow("large unsigned") << Json(std::uint64_t{18446744073709551615u})
                                    << std::string("18446744073709551615");
    QTest::newRow("nan") << Json(std::numeric_limits<double>::quiet_NaN()) << std::string("NaN");
    QTest::newRow("infinity") << Json(-std::numeric_limits<double>::infinity()) << std::string("-Infinity");
    QTest::newRow("invalid utf-8 replaced") << Json(std::string("a\xff")) << std::string(R"("a\ufffd")");
}

void TestJson::dumps_matches_python_text_form() {
    QFETCH(Json, value);
    QFETCH(std::string, expected);
    QCOMPARE(json::dumps(value), expected);
}

// Each expected text is what json.dumps(value, indent=2) prints.
void TestJson::dumps_indented_matches_python_indented_form_data() {
    QTest::addColumn<Json>("value");
    QTest::addColumn<std::string>("expected");
    QTest::newRow("nested, empty containers, escapes")
        << Json::parse(R"({"a": [1, {"b": "é/"}], "c": {}, "d": [], "e": 2.5, "f": null})")
        << std::string(
               "{\n  \"a\": [\n    1,\n    {\n      \"b\": \"\\u00e9/\"\n    }\n  ],\n  \"c\": {},\n"
               "  \"d\": [],\n  \"e\": 2.5,\n  \"f\": null\n}");
    QTest::newRow("content parts beyond the BMP")
        << Json::parse(R"([{"type": "input_text", "text": "😀"}])")
        << std::string("[\n  {\n    \"type\": \"input_text\",\n    \"text\": \"\\ud83d\\ude00\"\n  }\n]");
    QTest::newRow("a scalar") << Json("x") << std::string(R"("x")");
    QTest::newRow("an empty list") << Json::array() << std::string("[]");
}

void TestJson::dumps_indented_matches_python_indented_form() {
    QFETCH(Json, value);
    QFETCH(std::string, expected);
    QCOMPARE(json::dumps_indented(value, 2), expected);
}

void TestJson::float_repr_matches_python_data() {
    QTest::addColumn<double>("value");
    QTest::addColumn<std::string>("expected");

    QTest::newRow("1.0") << 1.0 << std::string("1.0");
    QTest::newRow("1e-05") << 1e-05 << std::string("1e-05");
    QTest::newRow("0.0001") << 0.0001 << std::string("0.0001");
    QTest::newRow("1e+16") << 1e16 << std::string("1e+16");
    QTest::newRow("1e15") << 1e15 << std::string("1000000000000000.0");
    QTest::newRow("100.0") << 100.0 << std::string("100.0");
    QTest::newRow("1.2345678901234568e+17") << 1.2345678901234568e+17 << std::string("1.2345678901234568e+17");
    QTest::newRow("0.1") << 0.1 << std::string("0.1");
    QTest::newRow("-0.0") << -0.0 << std::string("-0.0");
    QTest::newRow("0.0") << 0.0 << std::string("0.0");
    QTest::newRow("0.812") << 0.812 << std::string("0.812");
    QTest::newRow("123.456") << 123.456 << std::string("123.456");
    QTest::newRow("1.5e-07") << 1.5e-07 << std::string("1.5e-07");
    QTest::newRow("1e+100") << 1e100 << std::string("1e+100");
    QTest::newRow("5e-324") << 5e-324 << std::string("5e-324");
    QTest::newRow("float32 widened") << static_cast<double>(0.1f) << std::string("0.10000000149011612");
}

void TestJson::float_repr_matches_python() {
    QFETCH(double, value);
    QFETCH(std::string, expected);
    QCOMPARE(json::float_repr(value), expected);
    QCOMPARE(json::dumps(Json(value)), expected);
}

void TestJson::loads_round_trips_what_dumps_writes() {
    const std::string text =
        R"({"b": [1, 2.5, "\u00e9\ud83d\ude00", null], "a": {"x": true, "y": -7}, "f": 1e-05, "g": 1.0})";
    const Json value = json::loads(text);
    QVERIFY(value["g"].is_number_float());
    QVERIFY(value["a"]["y"].is_number_integer());
    QCOMPARE(value["b"][2].get<std::string>(), std::string("\xc3\xa9\xf0\x9f\x98\x80"));
    QCOMPARE(json::dumps(value), text);
}

void TestJson::loads_accepts_python_extensions() {
    const Json value = json::loads(" [NaN, Infinity, -Infinity, 1e999, 1e-999, \"\\ud800x\"] ");
    QVERIFY(std::isnan(value[0].get<double>()));
    QCOMPARE(value[1].get<double>(), std::numeric_limits<double>::infinity());
    QCOMPARE(value[2].get<double>(), -std::numeric_limits<double>::infinity());
    QCOMPARE(value[3].get<double>(), std::numeric_limits<double>::infinity());
    QCOMPARE(value[4].get<double>(), 0.0);
    QCOMPARE(value[5].get<std::string>(), std::string("\xef\xbf\xbdx"));
}

void TestJson::loads_keeps_the_last_value_of_a_repeated_key_at_its_first_place() {
    QCOMPARE(json::dumps(json::loads(R"({"a": 1, "b": 2, "a": 3})")), std::string(R"({"a": 3, "b": 2})"));
}

void TestJson::loads_rejects_malformed_text_data() {
    QTest::addColumn<std::string>("text");
    QTest::newRow("empty") << std::string("");
    QTest::newRow("trailing comma") << std::string("[1, 2,]");
    QTest::newRow("single quotes") << std::string("{'a': 1}");
    QTest::newRow("unterminated string") << std::string("\"abc");
    QTest::newRow("extra data") << std::string("{} {}");
    QTest::newRow("bad escape") << std::string(R"("\x41")");
    QTest::newRow("leading zero") << std::string("01");
    QTest::newRow("bare word") << std::string("nul");
    QTest::newRow("deep nesting") << std::string(5000, '[');
}

void TestJson::loads_rejects_malformed_text() {
    QFETCH(std::string, text);
    QVERIFY_THROWS_EXCEPTION(quillora::ValueError, json::loads(text));
}

QTEST_GUILESS_MAIN(TestJson)
#include "test_json.moc"
