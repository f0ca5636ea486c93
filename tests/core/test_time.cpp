#include "core/error.h"
#include "core/time.h"
#include "models/identifiers.h"

#include <QTest>

#include <locale.h>
#include <cstdlib>
#include <ctime>

using quillora::make_timestamp;
using quillora::Timestamp;

Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(Timestamp)

class TestTime : public QObject {
    Q_OBJECT

private slots:
    void dt_to_str_writes_the_stored_form_data();
    void dt_to_str_writes_the_stored_form();
    void str_to_dt_reads_accepted_forms_data();
    void str_to_dt_reads_accepted_forms();
    void str_to_dt_rejects_other_text_data();
    void str_to_dt_rejects_other_text();
    void none_and_empty_text_read_as_none();
    void now_is_utc_whatever_the_time_zone();
    void format_utc_writes_the_clock_fields_as_stored_data();
    void format_utc_writes_the_clock_fields_as_stored();
    void english_words_whatever_the_locale_data();
    void english_words_whatever_the_locale();
};

void TestTime::dt_to_str_writes_the_stored_form_data() {
    QTest::addColumn<Timestamp>("time");
    QTest::addColumn<std::string>("text");
    QTest::newRow("no microseconds") << make_timestamp(2024, 1, 2, 3, 4, 5) << std::string("2024-01-02T03:04:05");
    QTest::newRow("7 microseconds") << make_timestamp(2024, 1, 2, 3, 4, 5, 7)
                                    << std::string("2024-01-02T03:04:05.000007");
    QTest::newRow("all six digits") << make_timestamp(1999, 12, 31, 23, 59, 59, 999999)
                                    << std::string("1999-12-31T23:59:59.999999");
    QTest::newRow("leap day") << make_timestamp(2028, 2, 29) << std::string("2028-02-29T00:00:00");
    QTest::newRow("year before 1970") << make_timestamp(1960, 6, 1, 12) << std::string("1960-06-01T12:00:00");
}

void TestTime::dt_to_str_writes_the_stored_form() {
    QFETCH(Timestamp, time);
    QFETCH(std::string, text);
    QCOMPARE(quillora::dt_to_str(time), text);
    QCOMPARE(quillora::str_to_dt(text), std::optional<Timestamp>(time));
}

void TestTime::str_to_dt_reads_accepted_forms_data() {
    QTest::addColumn<std::string>("text");
    QTest::addColumn<Timestamp>("time");
    QTest::newRow("blank for T") << std::string("2024-01-02 03:04:05") << make_timestamp(2024, 1, 2, 3, 4, 5);
    QTest::newRow("engine datetime") << std::string("2026-12-21 17:00:00") << make_timestamp(2026, 12, 21, 17);
    QTest::newRow("milliseconds") << std::string("2024-01-02T03:04:05.123")
                                  << make_timestamp(2024, 1, 2, 3, 4, 5, 123000);
    QTest::newRow("offset applied") << std::string("2024-01-02T03:04:05+02:00") << make_timestamp(2024, 1, 2, 1, 4, 5);
    QTest::newRow("negative offset") << std::string("2024-01-02T23:30:00-01:30") << make_timestamp(2024, 1, 3, 1, 0, 0);
    QTest::newRow("Z") << std::string("2024-01-02T03:04:05.000007Z") << make_timestamp(2024, 1, 2, 3, 4, 5, 7);
    QTest::newRow("no seconds") << std::string("2024-01-02T03:04") << make_timestamp(2024, 1, 2, 3, 4);
    QTest::newRow("date only") << std::string("2024-01-02") << make_timestamp(2024, 1, 2);
}

void TestTime::str_to_dt_reads_accepted_forms() {
    QFETCH(std::string, text);
    QFETCH(Timestamp, time);
    QCOMPARE(quillora::str_to_dt(text), std::optional<Timestamp>(time));
}

void TestTime::str_to_dt_rejects_other_text_data() {
    QTest::addColumn<std::string>("text");
    QTest::newRow("words") << std::string("yesterday");
    QTest::newRow("month 13") << std::string("2024-13-01T00:00:00");
    QTest::newRow("february 30") << std::string("2024-02-30T00:00:00");
    QTest::newRow("hour 24") << std::string("2024-01-01T24:00:00");
    QTest::newRow("seven fraction digits") << std::string("2024-01-01T00:00:00.1234567");
    QTest::newRow("trailing text") << std::string("2024-01-01T00:00:00 UTC");
    QTest::newRow("short year") << std::string("24-01-01");
}

void TestTime::str_to_dt_rejects_other_text() {
    QFETCH(std::string, text);
    QVERIFY_THROWS_EXCEPTION(quillora::ValueError, quillora::str_to_dt(text));
}

void TestTime::none_and_empty_text_read_as_none() {
    QCOMPARE(quillora::str_to_dt(std::optional<std::string>()), std::optional<Timestamp>());
    QCOMPARE(quillora::str_to_dt(std::string_view("")), std::optional<Timestamp>());
    QCOMPARE(quillora::dt_to_str(std::optional<Timestamp>()), std::optional<std::string>());
}

void TestTime::now_is_utc_whatever_the_time_zone() {
    const QByteArray previous = qgetenv("TZ");
    qputenv("TZ", "Pacific/Kiritimati");  // UTC+14: a local reading would be a day ahead
    tzset();
    const Timestamp before = quillora::now();
    const std::time_t wall = std::time(nullptr);
    const Timestamp after = quillora::now();
    qputenv("TZ", previous);
    tzset();

    std::tm utc{};
    gmtime_r(&wall, &utc);
    const Timestamp expected = make_timestamp(utc.tm_year + 1900, static_cast<unsigned>(utc.tm_mon + 1),
                                              static_cast<unsigned>(utc.tm_mday), utc.tm_hour, utc.tm_min, utc.tm_sec);
    QVERIFY(before <= after);
    QVERIFY(std::chrono::abs(before - expected) < std::chrono::seconds(2));
}

void TestTime::format_utc_writes_the_clock_fields_as_stored_data() {
    QTest::addColumn<Timestamp>("time");
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QString>("text");
    const Timestamp evening = make_timestamp(2025, 3, 5, 21, 4, 9, 999999);
    QTest::newRow("clock time") << evening << "%H:%M:%S"
                                << "21:04:09";
    QTest::newRow("date fields") << evening << "%Y-%m-%d %j %w"
                                 << "2025-03-05 064 3";
    QTest::newRow("names and marker") << evening << "%a %b %I %p"
                                      << "Wed Mar 09 PM";
    QTest::newRow("before 1970") << make_timestamp(1960, 6, 1, 0, 5) << "%d.%m.%Y %I:%M %p"
                                 << "01.06.1960 12:05 AM";
    QTest::newRow("nothing to write") << evening << ""
                                      << "";
    QTest::newRow("a long text") << evening << QString("%H ").repeated(200) << QString("21 ").repeated(200);
}

void TestTime::format_utc_writes_the_clock_fields_as_stored() {
    QFETCH(Timestamp, time);
    QFETCH(QString, pattern);
    QFETCH(QString, text);
    // Neither the zone nor the clock of the machine enters.
    const QByteArray previous = qgetenv("TZ");
    qputenv("TZ", "JST-9");
    tzset();
    const std::string written = quillora::format_utc(time, pattern.toStdString());
    qputenv("TZ", previous);
    tzset();
    QCOMPARE(QString::fromStdString(written), text);
}

void TestTime::english_words_whatever_the_locale_data() {
    QTest::addColumn<Timestamp>("time");
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("german_text");
    QTest::newRow("night") << make_timestamp(2025, 3, 5, 2, 7) << "Mar 05, 2025  02:07 AM"
                           << "M\u00e4r 05, 2025  02:07 ";
    QTest::newRow("afternoon") << make_timestamp(2025, 3, 5, 14, 7) << "Mar 05, 2025  02:07 PM"
                               << "M\u00e4r 05, 2025  02:07 ";
    QTest::newRow("a minute past midnight") << make_timestamp(2025, 12, 5, 0, 1) << "Dec 05, 2025  12:01 AM"
                                            << "Dez 05, 2025  12:01 ";
}

// The English form holds in a thread whose locale is German (the process
// locale here is C.UTF-8), and that thread's own locale comes back after it.
void TestTime::english_words_whatever_the_locale() {
    QFETCH(Timestamp, time);
    QFETCH(QString, english);
    QFETCH(QString, german_text);
    const locale_t german = newlocale(LC_ALL_MASK, "de_DE.UTF-8", locale_t(0));
    QVERIFY2(german != locale_t(0), "the locale de_DE.UTF-8 is not available: run scripts/setup");
    const locale_t previous = uselocale(german);
    const std::string in_english = quillora::format_utc_english(time, "%b %d, %Y  %I:%M %p");
    const std::string in_german = quillora::format_utc(time, "%b %d, %Y  %I:%M %p");
    const bool german_has_am_pm = quillora::locale_has_am_pm();
    uselocale(previous);
    freelocale(german);
    QCOMPARE(QString::fromStdString(in_english), english);
    QCOMPARE(QString::fromStdString(in_german), german_text);
    QVERIFY(!german_has_am_pm);
    QVERIFY(quillora::locale_has_am_pm());
    QCOMPARE(QString::fromStdString(quillora::format_utc(time, "%b %d, %Y  %I:%M %p")), english);
}

QTEST_GUILESS_MAIN(TestTime)
#include "test_time.moc"
