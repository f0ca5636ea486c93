#include "services/sessions/export_service.h"

#include "core/text.h"
#include "services/database/chat_feed_item_repository.h"
#include "services/database/session_repository.h"
#include "services/database/transcript_entry_repository.h"
#include "support/temp_database.h"
#include "support/test_files.h"

#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>

#include <clocale>
#include <functional>

using quillora::ChatFeedItem;
using quillora::ExportError;
using quillora::FeedItemType;
using quillora::make_timestamp;
using quillora::Session;
using quillora::SpeakerType;
using quillora::Timestamp;
using quillora::TranscriptEntry;
using quillora::testing::FileSizeLimit;
using quillora::testing::read_file;
using quillora::testing::TempDatabase;
using quillora::testing::write_file;

namespace fs = std::filesystem;

namespace {

// Whether the process runs with German month names (the second run of this
// test) or English ones.
bool german() { return QByteArray(std::setlocale(LC_TIME, nullptr)).startsWith("de_DE"); }

// The same date text in the two locales the tests run under.
std::string date_text(const char* english, const char* german_text) { return german() ? german_text : english; }

// A session with its stored lines and feed rows, on a real database.
struct Store {
    TempDatabase temp;
    quillora::database::SessionRepository sessions{temp.db()};
    quillora::database::TranscriptEntryRepository transcripts{temp.db()};
    quillora::database::ChatFeedItemRepository feed{temp.db()};
    std::string session_id =
        sessions.create(Session{.name = "Stand-up", .created_at = make_timestamp(2025, 3, 5, 14, 7)}).id;

    void line(SpeakerType speaker, const std::string& text, Timestamp at) {
        transcripts.create(
            TranscriptEntry{.session_id = session_id, .speaker = speaker, .text = text, .timestamp = at});
    }
    void row(FeedItemType type, const std::string& content, std::int64_t position) {
        feed.create(
            ChatFeedItem{.session_id = session_id, .item_type = type, .content = content, .position = position});
    }
};

Timestamp at(int minute, int second, int microsecond = 0) {
    return make_timestamp(2025, 3, 5, 14, minute, second, microsecond);
}

struct ExportCase {
    const char* name;
    std::function<void(Store&)> fill;
    std::string expected;  // "DATE" stands for the heading's date
};

const std::vector<ExportCase>& export_cases() {
    static const std::vector<ExportCase> cases{
        {"an empty session", [](Store&) {}, "# Session - DATE\n\n\n\n## Transcript"},
        {"questions only",
         [](Store& store) {
             store.row(FeedItemType::QUESTION, "What should we ship first?", 0);
             store.row(FeedItemType::ANSWER, "The export.", 1);
         },
         "# Session - DATE\n\n\n\n## Transcript\n\n\n\n## Questions & Answers\n\n"
         "**Q:** What should we ship first?\n\n**A:** The export."},
        {"partial and re-transcribed lines among the live ones",
         [](Store& store) {
             store.line(SpeakerType::USER, "Let's start.", at(7, 5));
             store.line(SpeakerType::OTHER, "Sure, the numbers", at(7, 9));  // still partial at the stop
             // Added later by re-transcription, at their own times.
             store.line(SpeakerType::USER, " Good morning everyone.", at(7, 3, 250000));
             store.line(SpeakerType::OTHER, " Morning.", at(7, 7));
             store.line(SpeakerType::OTHER, "Same second, later.", at(7, 7, 1));
             // Transcript and status rows of the feed are not what the transcript section shows.
             store.row(FeedItemType::TRANSCRIPT, "You: Let's start.", 0);
             store.row(FeedItemType::STATUS, "Failed: no key", 1);
         },
         "# Session - DATE\n\n\n\n## Transcript\n\n**You:**  Good morning everyone.\n\n**You:** Let's start.\n\n"
         "**Other:**  Morning.\n\n**Other:** Same second, later.\n\n**Other:** Sure, the numbers"},
        {"an unanswered question",
         [](Store& store) {
             store.line(SpeakerType::OTHER, "Any questions?", at(8, 0));
             store.row(FeedItemType::QUESTION, "Why now?", 0);
             store.row(FeedItemType::ANSWER, "", 1);
         },
         "# Session - DATE\n\n\n\n## Transcript\n\n**Other:** Any questions?\n\n\n\n## Questions & Answers\n\n"
         "**Q:** Why now?\n\n**A:** "},
        {"texts as stored, in feed position order",
         [](Store& store) {
             store.line(SpeakerType::USER, "*not bold* # no heading\nsecond line  ", at(9, 0));
             store.row(FeedItemType::ANSWER, "```\ncode\n```\n", 3);
             store.row(FeedItemType::QUESTION, "First?", 0);
             store.row(FeedItemType::ANSWER, "Yes — grüße 👋", 1);
             store.row(FeedItemType::QUESTION, "Second?", 2);
         },
         "# Session - DATE\n\n\n\n## Transcript\n\n**You:** *not bold* # no heading\nsecond line  \n\n\n\n"
         "## Questions & Answers\n\n**Q:** First?\n\n**A:** Yes — grüße 👋\n\n**Q:** Second?\n\n**A:** "
         "```\ncode\n```\n"},
    };
    return cases;
}

std::string with_date(std::string text, const std::string& date) {
    const auto at = text.find("DATE");
    return text.replace(at, 4, date);
}

}  // namespace

class TestExportService : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // A locale that is missing would fall back to C and pass the English rows.
        const QByteArray wanted = qgetenv("LC_ALL");
        if (!wanted.isEmpty()) {
            QVERIFY2(QByteArray(std::setlocale(LC_TIME, nullptr)) == wanted,
                     qPrintable("the locale " + wanted + " is not available: run scripts/setup"));
        }
    }

    // The locale's words; a locale without AM/PM (German) on its 24-hour
    // clock, where "02:07" alone could be either end of the day.
    void the_date_reads_as_stored_in_the_locale_s_words_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("english");
        QTest::addColumn<QString>("german_text");
        QTest::newRow("night") << "2025-03-05T02:07:00"
                               << "Mar 05, 2025  02:07 AM"
                               << "Mär 05, 2025  02:07";
        QTest::newRow("afternoon") << "2025-03-05T14:07:00"
                                   << "Mar 05, 2025  02:07 PM"
                                   << "Mär 05, 2025  14:07";
        QTest::newRow("a minute past midnight") << "2025-03-05T00:01:00"
                                                << "Mar 05, 2025  12:01 AM"
                                                << "Mär 05, 2025  00:01";
        QTest::newRow("microseconds are cut, not rounded") << "2025-03-05T14:07:59.999999"
                                                           << "Mar 05, 2025  02:07 PM"
                                                           << "Mär 05, 2025  14:07";
        QTest::newRow("just after midnight") << "2025-05-09T00:30:00"
                                             << "May 09, 2025  12:30 AM"
                                             << "Mai 09, 2025  00:30";
        QTest::newRow("noon") << "2024-12-31T12:00:00.000001"
                              << "Dec 31, 2024  12:00 PM"
                              << "Dez 31, 2024  12:00";
        QTest::newRow("stored with an offset") << "2025-10-01T09:05:00+02:00"
                                               << "Oct 01, 2025  07:05 AM"
                                               << "Okt 01, 2025  07:05";
    }

    void the_date_reads_as_stored_in_the_locale_s_words() {
        QFETCH(QString, stored);
        QFETCH(QString, english);
        QFETCH(QString, german_text);
        const std::optional<Timestamp> time = quillora::str_to_dt(stored.toStdString());
        QCOMPARE(QString::fromStdString(quillora::session_date_text(time)), german() ? german_text : english);
    }

    void a_session_without_a_creation_time_has_an_empty_date() {
        QCOMPARE(quillora::session_date_text(std::nullopt), std::string());
        Store store;
        store.temp.rows("INSERT INTO sessions (id, name, is_live, created_at) VALUES ('no-time', 'Old', 0, NULL)");
        store.temp.rows(
            "INSERT INTO transcript_entries (id, session_id, speaker, text, confidence, timestamp) "
            "VALUES ('e', 'no-time', 'user', 'Hello', 1.0, '2025-03-05T14:07:00')");

        QCOMPARE(quillora::build_export_markdown("no-time", store.temp.db()),
                 std::string("# Session - \n\n\n\n## Transcript\n\n**You:** Hello"));
    }

    void the_export_is_the_heading_transcript_and_questions_data() {
        QTest::addColumn<int>("index");
        for (std::size_t i = 0; i < export_cases().size(); ++i) {
            QTest::newRow(export_cases()[i].name) << static_cast<int>(i);
        }
    }

    void the_export_is_the_heading_transcript_and_questions() {
        QFETCH(int, index);
        const ExportCase& given = export_cases()[static_cast<std::size_t>(index)];
        Store store;
        given.fill(store);

        const std::string markdown = quillora::build_export_markdown(store.session_id, store.temp.db());

        QCOMPARE(markdown, with_date(given.expected, date_text("Mar 05, 2025  02:07 PM", "Mär 05, 2025  14:07")));
    }

    void the_heading_uses_the_stored_creation_time_with_or_without_microseconds_data() {
        QTest::addColumn<QString>("created_at");
        QTest::newRow("without") << "2025-03-05T14:07:00";
        QTest::newRow("with") << "2025-03-05T14:07:42.123456";
    }

    void the_heading_uses_the_stored_creation_time_with_or_without_microseconds() {
        QFETCH(QString, created_at);
        Store store;
        store.temp.rows("INSERT INTO sessions (id, name, is_live, created_at) VALUES ('s2', 'x', 0, ?)",
                        {created_at.toStdString()});
        QCOMPARE(quillora::build_export_markdown("s2", store.temp.db()),
                 "# Session - " + date_text("Mar 05, 2025  02:07 PM", "Mär 05, 2025  14:07") + "\n\n\n\n## Transcript");
    }

    void a_session_that_is_not_stored_is_an_error() {
        Store store;
        QVERIFY_THROWS_EXCEPTION(quillora::KeyError, quillora::build_export_markdown("gone", store.temp.db()));
    }

    void the_writer_stores_utf8_and_replaces_the_whole_file() {
        QTemporaryDir dir;
        const fs::path file = fs::path(dir.path().toStdString()) / "session-export.md";
        write_file(file, std::string(5000, 'o'));

        const std::string text = "# Session - Mär 05, 2025  02:07 \n\n**You:** Grüße 👋";
        quillora::write_export(file, text);

        QCOMPARE(read_file(file), text);
        QCOMPARE(quillora::testing::tree(dir.path().toStdString()), std::vector<std::string>{"session-export.md"});
    }

    void the_writer_never_writes_invalid_utf8() {
        QTemporaryDir dir;
        const fs::path file = fs::path(dir.path().toStdString()) / "export.md";
        quillora::write_export(file, std::string("caf\xe9 \xff!"));
        QCOMPARE(read_file(file), std::string("caf\xef\xbf\xbd \xef\xbf\xbd!"));
        QVERIFY(quillora::text::is_valid_utf8(read_file(file)));
    }

    // Small exports fail as surely as large ones: the disk refuses what
    // does not fit, whether it is written at once or at the end.
    void a_failed_write_leaves_the_old_file_and_says_why_data() {
        QTest::addColumn<int>("size");
        QTest::newRow("a megabyte") << (1 << 20);
        QTest::newRow("a few lines") << 200;
    }
    void a_failed_write_leaves_the_old_file_and_says_why() {
        QFETCH(int, size);
        QTemporaryDir dir;
        const fs::path file = fs::path(dir.path().toStdString()) / "session-export.md";
        write_file(file, "the export of last week");
        const std::string larger(static_cast<std::size_t>(size), 'x');

        QString message;
        {
            FileSizeLimit full_disk(64);
            try {
                quillora::write_export(file, larger);
            } catch (const ExportError& error) {
                message = QString::fromUtf8(error.what());
            }
        }

        // The system's own reason, as the disk gave it.
        QCOMPARE(message, "Cannot write the export " + QString::fromStdString(file.string()) + ": " +
                              QString::fromLocal8Bit(std::strerror(EFBIG)));
        QCOMPARE(read_file(file), std::string("the export of last week"));
        QCOMPARE(quillora::testing::tree(dir.path().toStdString()), std::vector<std::string>{"session-export.md"});
    }

    void a_path_that_cannot_be_a_file_is_refused_data() {
        QTest::addColumn<QString>("relative");
        QTest::newRow("a missing folder") << "missing/export.md";
        QTest::newRow("a folder") << "folder";
    }

    void a_path_that_cannot_be_a_file_is_refused() {
        QFETCH(QString, relative);
        QTemporaryDir dir;
        const fs::path root(dir.path().toStdString());
        fs::create_directory(root / "folder");
        const fs::path target = root / relative.toStdString();

        QVERIFY_THROWS_EXCEPTION(ExportError, quillora::write_export(target, "text"));

        QCOMPARE(quillora::testing::tree(root), std::vector<std::string>{"folder/"});
    }
};

QTEST_GUILESS_MAIN(TestExportService)
#include "test_export_service.moc"
