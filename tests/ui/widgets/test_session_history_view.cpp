#include "ui/widgets/session_history_view.h"

#include "audio/capture/storage.h"
#include "core/paths.h"
#include "services/database/chat_feed_item_repository.h"
#include "services/database/session_repository.h"
#include "services/database/transcript_entry_repository.h"
#include "services/secrets.h"
#include "services/sessions/export_service.h"
#include "services/sessions/whisper_service.h"
#include "support/http_test_server.h"
#include "support/panel_host.h"
#include "support/screenshots.h"
#include "support/scripted_dialogs.h"
#include "support/temp_database.h"
#include "support/test_files.h"
#include "support/tooltips.h"
#include "support/whisper_fixtures.h"
#include "ui/styles/styles.h"
#include "ui/widgets/answer_item.h"
#include "ui/widgets/chat_feed.h"

#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QToolTip>
#include <QtTest>
#include <cerrno>
#include <cstring>

#include <clocale>
#include <filesystem>
#include <memory>

using namespace quillora;
using std::chrono::seconds;
using testing::DialogKind;
using testing::HttpTestServer;
using testing::OwnKeychain;
using testing::ScopedDialogs;
using testing::ScriptedResponse;
using testing::TempDatabase;
using testing::transcription_answer;
using testing::WHISPER_PATH;

namespace fs = std::filesystem;

namespace {

constexpr char BRAIN[] = "brain-sales";
constexpr char OTHER_BRAIN[] = "brain-lecture";

// The process runs with German month names (the second run of this test) or English ones.
bool german() { return QByteArray(std::setlocale(LC_TIME, nullptr)).startsWith("de_DE"); }
QString date_text(const char* english, const char* german_text) {
    return QString::fromUtf8(german() ? german_text : english);
}

Timestamp march(int day, int hour, int minute) { return make_timestamp(2025, 3, day, hour, minute, 0); }

// A real database and a real transcription service against a loopback
// server, the key in the real keychain, and the page on them.
struct Rig {
    TempDatabase temp;
    OwnKeychain keychain;
    HttpTestServer server;
    WhisperTranscriptionService service{keychain, server.url("/v1")};
    ScopedDialogs dialogs;
    SessionHistoryView* page = new SessionHistoryView(temp.db(), service);
    // The page in the panel, as the program shows it; it owns the page.
    testing::PanelHost panel{page};
    const bool on_screen = panel.show_and_wait();

    Rig() { keychain.set(OPENAI_API_KEY, testing::WHISPER_API_KEY); }
    database::Database& db() { return temp.db(); }

    Session session(std::optional<Timestamp> created_at, const char* brain = BRAIN) {
        Session made{.name = "Call", .current_brain_id = std::string(brain)};
        made.created_at = created_at;
        return database::SessionRepository(db()).create(made);
    }
    void feed(const Session& session, FeedItemType type, const std::string& content) {
        database::ChatFeedItemRepository repo(db());
        repo.create(ChatFeedItem{.session_id = session.id,
                                 .item_type = type,
                                 .content = content,
                                 .position = repo.get_next_position(session.id)});
    }
    // A session with a stored feed of `questions` answered questions.
    Session past_session(Timestamp created_at, int questions, const char* brain = BRAIN) {
        const Session made = session(created_at, brain);
        feed(made, FeedItemType::TRANSCRIPT, "You: hello");
        for (int i = 0; i < questions; ++i) {
            feed(made, FeedItemType::QUESTION, "Question " + std::to_string(i));
            feed(made, FeedItemType::ANSWER, "Answer " + std::to_string(i));
        }
        return made;
    }
    void load(const std::optional<QString>& exclude = std::nullopt) {
        page->load_brain(QString::fromLatin1(BRAIN), exclude);
        QApplication::processEvents();
    }
    void open(const Session& session) {
        for (SessionCard* card : page->cards()) {
            if (card->session.id == session.id) {
                QTest::mouseClick(card, Qt::LeftButton);
                return;
            }
        }
        QFAIL("no card for the session");
    }
    void finish_transcription() {
        QVERIFY(QTest::qWaitFor([&] { return !page->is_transcribing(); }, 20000));
        QApplication::processEvents();
    }
    std::vector<TranscriptEntry> lines(const Session& session) {
        return database::TranscriptEntryRepository(db()).get_by_session(session.id);
    }
};

// The ids of the listed cards, in order.
std::vector<std::string> listed(const SessionHistoryView& page) {
    std::vector<std::string> ids;
    for (const SessionCard* card : page.cards()) ids.push_back(card->session.id);
    return ids;
}

QStringList card_texts(const SessionCard& card) {
    QStringList texts;
    for (const QLabel* label : card.findChildren<QLabel*>()) texts << label->text();
    return texts;
}

bool shows_empty_note(const SessionHistoryView& page) {
    for (const QLabel* label : page.findChildren<QLabel*>()) {
        if (label->text() == QStringLiteral("No past sessions yet") && label->isVisibleTo(&page)) return true;
    }
    return false;
}

// Both recordings of a session where the program keeps them, as the
// recording storage writes them.
void record(const std::string& session_id, std::size_t mic_samples, std::size_t system_samples) {
    audio::AudioStorage storage(session_id);
    storage.start();
    const std::string mic = testing::pcm_of(testing::ramp(mic_samples));
    const std::string system = testing::pcm_of(testing::ramp(system_samples, 7));
    storage.write_mic(audio::AudioData(reinterpret_cast<const std::uint8_t*>(mic.data()), mic.size()));
    storage.write_system(audio::AudioData(reinterpret_cast<const std::uint8_t*>(system.data()), system.size()));
    storage.stop();
}

void answer_both_recordings(HttpTestServer& server, const std::string& mine, const std::string& theirs,
                            bool hold_first = false) {
    server.add(
        ScriptedResponse{.path = WHISPER_PATH, .stall_head = hold_first}.send(transcription_answer({{0.5, mine}})));
    server.add(ScriptedResponse{.path = WHISPER_PATH}.send(transcription_answer({{0.25, theirs}})));
}

}  // namespace

class TestSessionHistoryView : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY2(qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"),
                 "run through scripts/test, which starts the Secret Service");
    }

    // ---- the list

    void the_list_shows_sessions_with_a_feed_newest_first_with_their_question_counts() {
        Rig rig;
        const Session oldest = rig.past_session(march(3, 9, 0), 1);
        const Session middle = rig.past_session(march(4, 9, 0), 0);
        const Session newest = rig.past_session(march(5, 9, 0), 2);
        rig.session(march(6, 9, 0));  // no stored feed: not listed
        rig.past_session(march(7, 9, 0), 3, OTHER_BRAIN);
        rig.load();

        QCOMPARE(listed(*rig.page), (std::vector<std::string>{newest.id, middle.id, oldest.id}));
        QStringList counts;
        for (const SessionCard* card : rig.page->cards()) counts << card_texts(*card).at(1);
        QCOMPARE(counts, (QStringList{"2 questions", "0 questions", "1 question"}));
        QVERIFY(!shows_empty_note(*rig.page));
        QVERIFY(!rig.page->transcribe_button()->isVisible());
        QVERIFY(!rig.page->export_button()->isVisible() && !rig.page->delete_button()->isVisible());
        QVERIFY(rig.page->back_button()->isVisible());
    }

    void the_count_text_data() {
        QTest::addColumn<qint64>("count");
        QTest::addColumn<QString>("text");
        QTest::newRow("none") << qint64(0) << "0 questions";
        QTest::newRow("one") << qint64(1) << "1 question";
        QTest::newRow("two") << qint64(2) << "2 questions";
        QTest::newRow("eleven") << qint64(11) << "11 questions";
    }

    void the_count_text() {
        QFETCH(qint64, count);
        QFETCH(QString, text);
        QCOMPARE(SessionCard::count_text(count), text);
    }

    void the_live_session_is_left_out() {
        Rig rig;
        const Session past = rig.past_session(march(4, 9, 0), 1);
        const Session live = rig.past_session(march(5, 9, 0), 1);
        rig.load(QString::fromStdString(live.id));
        QCOMPARE(listed(*rig.page), std::vector<std::string>{past.id});

        rig.page->load_brain(QString::fromLatin1(BRAIN), QString::fromStdString(past.id));
        QCOMPARE(listed(*rig.page), std::vector<std::string>{live.id});
    }

    void with_nothing_to_list_the_page_says_so_data() {
        QTest::addColumn<int>("case_number");
        QTest::newRow("a brain without sessions") << 0;
        QTest::newRow("sessions without a feed") << 1;
        QTest::newRow("only the live session has a feed") << 2;
    }

    void with_nothing_to_list_the_page_says_so() {
        QFETCH(int, case_number);
        Rig rig;
        std::optional<QString> exclude;
        if (case_number == 1) rig.session(march(5, 9, 0));
        if (case_number == 2) exclude = QString::fromStdString(rig.past_session(march(5, 9, 0), 2).id);
        rig.load(exclude);
        QVERIFY(rig.page->cards().empty());
        QVERIFY(shows_empty_note(*rig.page));
        // Loaded again, the note is not shown twice.
        rig.load(exclude);
        int notes = 0;
        for (const QLabel* label : rig.page->findChildren<QLabel*>()) {
            if (label->text() == QStringLiteral("No past sessions yet") && label->isVisibleTo(rig.page)) ++notes;
        }
        QCOMPARE(notes, 1);
    }

    // Every start of the program stores an idle session for the brain: sixty
    // of them, newer than five recorded sessions, push none of those off.
    void idle_sessions_never_push_recorded_ones_off_the_list() {
        Rig rig;
        std::vector<std::string> recorded;
        for (int i = 0; i < 5; ++i) recorded.insert(recorded.begin(), rig.past_session(march(1, 9, i), 1).id);
        for (int i = 0; i < 60; ++i) rig.session(march(2, 0, 0) + std::chrono::minutes(i));
        rig.load();
        QCOMPARE(listed(*rig.page), recorded);
        QVERIFY(!shows_empty_note(*rig.page));
    }

    // The left-out live session takes no card's place: fifty others still show.
    void the_list_shows_fifty_sessions_besides_the_live_one() {
        Rig rig;
        std::vector<std::string> recorded;  // newest first
        for (int i = 0; i < 52; ++i) {
            recorded.insert(recorded.begin(), rig.past_session(march(2, 0, 0) + std::chrono::minutes(i), 0).id);
        }
        for (int i = 0; i < 3; ++i) rig.session(march(3, 0, i));
        rig.load(QString::fromStdString(recorded.front()));
        const std::vector<std::string> expected(recorded.begin() + 1,
                                                recorded.begin() + 1 + SessionHistoryView::LIST_LIMIT);
        QCOMPARE(listed(*rig.page), expected);
    }

    void the_list_shows_at_most_fifty_cards() {
        Rig rig;
        for (int i = 0; i < 53; ++i) rig.past_session(march(2, 0, 0) + std::chrono::minutes(i), 0);
        rig.load();
        QCOMPARE(rig.page->cards().size(), std::size_t(SessionHistoryView::LIST_LIMIT));
    }

    // English with AM or PM whatever the process locale (the second run of
    // this test is German, which has no AM/PM marker).
    void a_card_shows_the_stored_utc_time_in_english_data() {
        QTest::addColumn<qint64>("micros");  // -1: no creation time
        QTest::addColumn<QString>("shown");
        const auto at = [](int month, int day, int hour, int minute) {
            return qint64(make_timestamp(2025, month, day, hour, minute).time_since_epoch().count());
        };
        QTest::newRow("night") << at(3, 5, 2, 7) << "Mar 05, 2025  02:07 AM";
        QTest::newRow("afternoon") << at(3, 5, 14, 7) << "Mar 05, 2025  02:07 PM";
        QTest::newRow("a minute past midnight") << at(3, 5, 0, 1) << "Mar 05, 2025  12:01 AM";
        QTest::newRow("December, noon") << at(12, 31, 12, 0) << "Dec 31, 2025  12:00 PM";
        QTest::newRow("no creation time") << qint64(-1) << "";
    }

    void a_card_shows_the_stored_utc_time_in_english() {
        QFETCH(qint64, micros);
        QFETCH(QString, shown);
        Rig rig;
        const std::optional<Timestamp> created =
            micros < 0 ? std::nullopt : std::optional(Timestamp(std::chrono::microseconds(micros)));
        const Session made = rig.session(created);
        rig.feed(made, FeedItemType::TRANSCRIPT, "Other: hi");
        rig.load();
        QCOMPARE(rig.page->cards().size(), std::size_t{1});
        QCOMPARE(card_texts(*rig.page->cards().front()).at(0), shown);
        QCOMPARE(SessionCard::date_text(created), shown);
    }

    // ---- opening a session and coming back

    void a_left_press_opens_the_session_and_back_returns_to_the_same_list() {
        Rig rig;
        const Session first = rig.past_session(march(4, 9, 0), 1);
        const Session second = rig.past_session(march(5, 9, 0), 1);
        rig.load();
        QTest::mouseClick(rig.page->cards().front(), Qt::RightButton);
        QVERIFY(!rig.page->in_feed_view());

        rig.open(first);
        QVERIFY(rig.page->in_feed_view());
        QCOMPARE(rig.page->current_session_id(), std::optional(first.id));
        QVERIFY(rig.page->transcribe_button()->isVisible());
        QVERIFY(rig.page->export_button()->isVisible() && rig.page->delete_button()->isVisible());
        QVERIFY(!rig.page->findChild<QScrollArea*>()->isVisible());
        QVERIFY(rig.page->feed()->isVisible());
        QCOMPARE(rig.page->export_button()->toolTip(), QStringLiteral("Export session"));
        QCOMPARE(rig.page->delete_button()->toolTip(), QStringLiteral("Delete session"));

        rig.past_session(march(6, 9, 0), 1);  // a session stored meanwhile
        QSignalSpy back(rig.page, &SessionHistoryView::navigate_back);
        QTest::mouseClick(rig.page->back_button(), Qt::LeftButton);
        QVERIFY(!rig.page->in_feed_view());
        QCOMPARE(rig.page->current_session_id(), std::nullopt);
        QCOMPARE(listed(*rig.page), (std::vector<std::string>{second.id, first.id}));
        QCOMPARE(back.count(), 0);
        QVERIFY(!rig.page->transcribe_button()->isVisible());

        QTest::mouseClick(rig.page->back_button(), Qt::LeftButton);
        QCOMPARE(back.count(), 1);
        QVERIFY(!rig.page->in_feed_view());
    }

    void the_detail_buttons_name_their_actions_on_hover_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("tooltip");
        QTest::newRow("transcribe") << "transcribe"
                                    << "Transcribe session";
        QTest::newRow("export") << "export"
                                << "Export session";
        QTest::newRow("delete") << "delete"
                                << "Delete session";
    }

    void the_detail_buttons_name_their_actions_on_hover() {
        QFETCH(QString, button);
        QFETCH(QString, tooltip);
        Rig rig;
        QVERIFY(rig.on_screen);
        const Session session = rig.past_session(march(5, 14, 7), 1);
        rig.load();
        rig.open(session);
        QPushButton* hovered = button == "transcribe" ? rig.page->transcribe_button()
                               : button == "export"   ? rig.page->export_button()
                                                      : rig.page->delete_button();
        QVERIFY(hovered->isVisible());
        QCOMPARE(hovered->toolTip(), tooltip);
        // What a user sees once the pointer has rested on the button (the
        // help event Qt sends then): the tip, its words readable against the
        // panel behind it.
        QWidget* tip = testing::rest_pointer_for_tip(*hovered, tooltip);
        QVERIFY(tip);
        const QImage seen = testing::tip_over_the_panel(*tip);
        testing::save_screenshot(seen, QStringLiteral("tooltip-") + button);
        QVERIFY2(testing::contrast(seen) >= testing::MIN_TEXT_CONTRAST,
                 qPrintable(QString::number(testing::contrast(seen))));
        QToolTip::hideText();
    }

    void an_opened_session_shows_its_stored_feed_and_the_next_one_replaces_it() {
        Rig rig;
        const Session first = rig.past_session(march(4, 9, 0), 2);
        const Session second = rig.session(march(5, 9, 0));
        rig.feed(second, FeedItemType::TRANSCRIPT, "Other: only line");
        rig.load();

        rig.open(first);
        QApplication::processEvents();
        std::vector<QWidget*> rows = rig.page->feed()->items();
        QCOMPARE(rows.size(), std::size_t{3});  // the transcript block, then two answered questions
        QVERIFY(qobject_cast<TranscriptItem*>(rows[0]));
        auto* group = qobject_cast<QueryGroup*>(rows[2]);
        QVERIFY(group);
        QCOMPARE(group->answer_item()->get_text(), QStringLiteral("Answer 1"));

        QTest::mouseClick(rig.page->back_button(), Qt::LeftButton);
        rig.open(second);
        QApplication::processEvents();
        rows = rig.page->feed()->items();
        QCOMPARE(rows.size(), std::size_t{1});
        QCOMPARE(qobject_cast<TranscriptItem*>(rows[0])->line_labels().size(), std::size_t{1});
    }

    void a_session_without_a_creation_time_cannot_be_transcribed() {
        Rig rig;
        const Session undated = rig.session(std::nullopt);
        rig.feed(undated, FeedItemType::TRANSCRIPT, "Other: hi");
        rig.load();
        rig.open(undated);
        QVERIFY(rig.page->in_feed_view());
        QVERIFY(!rig.page->transcribe_button()->isVisible());
        QVERIFY(rig.page->export_button()->isVisible());

        rig.dialogs->answer(QString::fromStdString((rig.temp.home().path() / "undated.md").string()));
        QTest::mouseClick(rig.page->export_button(), Qt::LeftButton);
        QCOMPARE(testing::read_file(rig.temp.home().path() / "undated.md"),
                 std::string("# Session - \n\n\n\n## Transcript"));
    }

    // ---- delete

    void delete_removes_the_session_row_only_and_lists_again() {
        Rig rig;
        const Session kept = rig.past_session(march(4, 9, 0), 1);
        const Session gone = rig.past_session(march(5, 9, 0), 2);
        rig.load();
        rig.open(gone);
        QTest::mouseClick(rig.page->delete_button(), Qt::LeftButton);
        QApplication::processEvents();

        QVERIFY(!rig.page->in_feed_view());
        QCOMPARE(listed(*rig.page), std::vector<std::string>{kept.id});
        QVERIFY(!database::SessionRepository(rig.db()).get(gone.id));
        QCOMPARE(database::ChatFeedItemRepository(rig.db()).get_by_session(gone.id).size(), std::size_t{5});

        rig.open(kept);
        QTest::mouseClick(rig.page->delete_button(), Qt::LeftButton);
        QApplication::processEvents();
        QVERIFY(rig.page->cards().empty());
        QVERIFY(shows_empty_note(*rig.page));
    }

    // ---- export

    void export_writes_the_session_as_markdown_where_the_user_chose() {
        Rig rig;
        const Session session = rig.past_session(march(5, 14, 7), 1);
        database::TranscriptEntryRepository(rig.db()).create(TranscriptEntry{.session_id = session.id,
                                                                             .speaker = SpeakerType::OTHER,
                                                                             .text = "Caf\u00e9 at nine?",
                                                                             .timestamp = march(5, 14, 8)});
        rig.load();
        rig.open(session);
        const fs::path target = rig.temp.home().path() / "exports" / "call.md";
        fs::create_directories(target.parent_path());
        rig.dialogs->answer(QString::fromStdString(target.string()));

        QTest::mouseClick(rig.page->export_button(), Qt::LeftButton);

        QCOMPARE(rig.dialogs->calls.size(), std::size_t{1});
        const testing::DialogCall& call = rig.dialogs->calls.front();
        QCOMPARE(call.kind, DialogKind::SaveFileName);
        QCOMPARE(call.parent, rig.page);
        QCOMPARE(call.caption, QStringLiteral("Export Session"));
        QCOMPARE(call.proposed, QStringLiteral("session-export.md"));
        QCOMPARE(call.filter, QStringLiteral("Markdown Files (*.md)"));
        const std::string expected = "# Session - " +
                                     date_text("Mar 05, 2025  02:07 PM", "M\u00e4r 05, 2025  14:07").toStdString() +
                                     "\n\n\n\n## Transcript\n\n**Other:** Caf\u00e9 at nine?\n\n\n\n"
                                     "## Questions & Answers\n\n**Q:** Question 0\n\n**A:** Answer 0";
        QCOMPARE(testing::read_file(target), expected);
        QVERIFY(rig.page->in_feed_view());
    }

    void a_cancelled_export_writes_nothing() {
        Rig rig;
        const Session session = rig.past_session(march(5, 14, 7), 1);
        rig.load();
        rig.open(session);
        const fs::path before = fs::current_path();
        rig.dialogs->cancel();
        QTest::mouseClick(rig.page->export_button(), Qt::LeftButton);
        QCOMPARE(rig.dialogs->calls.size(), std::size_t{1});
        QVERIFY(!fs::exists(before / "session-export.md"));
        QVERIFY(rig.dialogs->calls.back().kind == DialogKind::SaveFileName);
    }

    void an_export_onto_a_full_disk_gives_the_systems_reason() {
        Rig rig;
        const Session session = rig.past_session(march(5, 14, 7), 1);
        rig.load();
        rig.open(session);
        const fs::path target = rig.temp.home().path() / "call.md";
        testing::write_file(target, "last week's call");
        rig.dialogs->answer(QString::fromStdString(target.string()));
        {
            testing::FileSizeLimit full_disk(16);
            QTest::mouseClick(rig.page->export_button(), Qt::LeftButton);
        }
        QCOMPARE(rig.dialogs->calls.back().kind, DialogKind::Warning);
        QCOMPARE(rig.dialogs->calls.back().text, "Cannot write the export " + QString::fromStdString(target.string()) +
                                                     ": " + QString::fromLocal8Bit(std::strerror(EFBIG)));
        QCOMPARE(testing::read_file(target), std::string("last week's call"));
    }

    void an_export_that_cannot_be_written_says_why_and_replaces_nothing() {
        Rig rig;
        const Session session = rig.past_session(march(5, 14, 7), 1);
        rig.load();
        rig.open(session);
        const fs::path missing_folder = rig.temp.home().path() / "no-such-folder" / "call.md";
        rig.dialogs->answer(QString::fromStdString(missing_folder.string()));
        QTest::mouseClick(rig.page->export_button(), Qt::LeftButton);
        QCOMPARE(rig.dialogs->calls.size(), std::size_t{2});
        QCOMPARE(rig.dialogs->calls.back().kind, DialogKind::Warning);
        QCOMPARE(rig.dialogs->calls.back().title, QStringLiteral("Export Failed"));
        QVERIFY(rig.dialogs->calls.back().text.contains(QString::fromStdString(missing_folder.string())));
        QVERIFY(!fs::exists(missing_folder));
    }

    // ---- transcribe

    void transcribing_stores_the_lines_under_the_session_even_after_leaving_it() {
        Rig rig;
        const Session session = rig.past_session(march(5, 14, 0), 1);
        const Session other = rig.past_session(march(6, 9, 0), 1);
        record(session.id, 48000, 24000);
        answer_both_recordings(rig.server, "mine", "theirs", /*hold_first=*/true);
        rig.load();
        rig.open(session);

        QTest::mouseClick(rig.page->transcribe_button(), Qt::LeftButton);
        QCOMPARE(rig.page->transcribe_button()->text(), QStringLiteral("Transcribing..."));
        QVERIFY(!rig.page->transcribe_button()->isEnabled());
        QVERIFY(rig.server.wait_for_requests(1));

        // Away to another session, then to the list of another brain.
        QTest::mouseClick(rig.page->back_button(), Qt::LeftButton);
        rig.open(other);
        QCOMPARE(rig.page->transcribe_button()->text(), QStringLiteral("Transcribing..."));
        rig.page->load_brain(QString::fromLatin1(OTHER_BRAIN));
        rig.server.release_stalls();
        rig.finish_transcription();

        const std::vector<TranscriptEntry> lines = rig.lines(session);
        QCOMPARE(lines.size(), std::size_t{2});
        QCOMPARE(lines[0].text, std::string("theirs"));
        QCOMPARE(lines[0].speaker, SpeakerType::OTHER);
        QVERIFY(lines[0].timestamp == march(5, 14, 0) + std::chrono::milliseconds(250));
        QCOMPARE(lines[1].text, std::string("mine"));
        QCOMPARE(lines[1].speaker, SpeakerType::USER);
        QVERIFY(rig.lines(other).empty());
        QCOMPARE(rig.page->transcribe_button()->text(), QStringLiteral("Transcribe"));
        QVERIFY(rig.page->transcribe_button()->isEnabled());
        QVERIFY(!rig.page->status_label()->isVisibleTo(rig.page));
        // The new lines join the export.
        QVERIFY(build_export_markdown(session.id, rig.db()).find("**Other:** theirs\n\n**You:** mine") !=
                std::string::npos);
    }

    void transcribing_an_unchanged_recording_again_stores_no_duplicates() {
        Rig rig;
        const Session session = rig.past_session(march(5, 14, 0), 1);
        record(session.id, 48000, 24000);
        answer_both_recordings(rig.server, "mine", "theirs");
        rig.load();
        rig.open(session);
        QTest::mouseClick(rig.page->transcribe_button(), Qt::LeftButton);
        rig.finish_transcription();
        QCOMPARE(rig.lines(session).size(), std::size_t{2});

        QTest::mouseClick(rig.page->transcribe_button(), Qt::LeftButton);
        rig.finish_transcription();
        QCOMPARE(rig.server.requests().size(), std::size_t{2});  // nothing new was sent
        QCOMPARE(rig.lines(session).size(), std::size_t{2});
        QVERIFY(!rig.page->status_label()->isVisibleTo(rig.page));
    }

    void a_failed_transcription_says_why_and_stores_nothing_data() {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("reason");
        QTest::newRow("never recorded") << "no recordings"
                                        << "cannot open the microphone recording";
        QTest::newRow("the service fails") << "HTTP 500"
                                           << "HTTP 500";
        QTest::newRow("no key") << "no key"
                                << "API key";
    }

    void a_failed_transcription_says_why_and_stores_nothing() {
        QFETCH(QString, failure);
        QFETCH(QString, reason);
        Rig rig;
        const Session session = rig.past_session(march(5, 14, 0), 1);
        if (failure != "no recordings") record(session.id, 48000, 24000);
        if (failure == "no key") rig.keychain.remove(OPENAI_API_KEY);
        rig.server.add(ScriptedResponse{.status = 500, .path = WHISPER_PATH, .repeat = true}.send(
            R"({"error": {"message": "boom"}})"));
        rig.load();
        rig.open(session);

        QTest::mouseClick(rig.page->transcribe_button(), Qt::LeftButton);
        rig.finish_transcription();

        QVERIFY(rig.lines(session).empty());
        QCOMPARE(rig.page->transcribe_button()->text(), QStringLiteral("Transcribe"));
        QVERIFY(rig.page->transcribe_button()->isEnabled());
        QLabel* status = rig.page->status_label();
        QVERIFY(status->isVisibleTo(rig.page));
        QVERIFY2(
            status->text().startsWith("Transcription failed: ") && status->text().contains(reason, Qt::CaseInsensitive),
            qPrintable(status->text()));
        QVERIFY(!status->text().contains(QString::fromLatin1(testing::WHISPER_API_KEY)));
        QCOMPARE(status->textFormat(), Qt::PlainText);
        // The session's recordings folder is there, empty or not.
        QVERIFY(fs::is_directory(paths::app_support_dir() / "recordings" / session.id));
    }

    void a_run_that_fails_half_way_loses_no_lines() {
        Rig rig;
        const Session session = rig.past_session(march(5, 14, 0), 1);
        record(session.id, 48000, 24000);
        // The microphone is heard, then the system audio's upload fails.
        rig.server.add(ScriptedResponse{.path = WHISPER_PATH}.send(transcription_answer({{0.5, "mine"}})));
        rig.server.add(ScriptedResponse{.status = 500, .path = WHISPER_PATH}.send(R"({"error": {"message": "down"}})"));
        rig.load();
        rig.open(session);
        QTest::mouseClick(rig.page->transcribe_button(), Qt::LeftButton);
        rig.finish_transcription();
        QVERIFY(rig.lines(session).empty());
        QVERIFY(rig.page->status_label()->isVisibleTo(rig.page));

        // The next run sends both recordings whole again and keeps every line.
        answer_both_recordings(rig.server, "mine", "theirs");
        QTest::mouseClick(rig.page->transcribe_button(), Qt::LeftButton);
        rig.finish_transcription();
        QCOMPARE(rig.server.requests().size(), std::size_t{4});
        const testing::TranscriptionUpload resent = testing::TranscriptionUpload::of(rig.server.requests()[2]);
        QCOMPARE(resent.sample_count(), std::size_t{16000});
        QCOMPARE(rig.lines(session).size(), std::size_t{2});
    }

    void a_later_run_that_succeeds_clears_the_reason() {
        Rig rig;
        const Session session = rig.past_session(march(5, 14, 0), 1);
        rig.load();
        rig.open(session);
        QTest::mouseClick(rig.page->transcribe_button(), Qt::LeftButton);
        rig.finish_transcription();
        QVERIFY(rig.page->status_label()->isVisibleTo(rig.page));

        record(session.id, 48000, 24000);
        answer_both_recordings(rig.server, "mine", "theirs");
        QTest::mouseClick(rig.page->transcribe_button(), Qt::LeftButton);
        QVERIFY(!rig.page->status_label()->isVisibleTo(rig.page));
        rig.finish_transcription();
        QVERIFY(!rig.page->status_label()->isVisibleTo(rig.page));
        QCOMPARE(rig.lines(session).size(), std::size_t{2});
    }

    void a_session_deleted_while_it_is_transcribed_still_gets_its_lines() {
        Rig rig;
        const Session session = rig.past_session(march(5, 14, 0), 1);
        record(session.id, 48000, 24000);
        answer_both_recordings(rig.server, "mine", "theirs", /*hold_first=*/true);
        rig.load();
        rig.open(session);
        QTest::mouseClick(rig.page->transcribe_button(), Qt::LeftButton);
        QVERIFY(rig.server.wait_for_requests(1));
        QTest::mouseClick(rig.page->delete_button(), Qt::LeftButton);
        rig.server.release_stalls();
        rig.finish_transcription();
        QCOMPARE(rig.lines(session).size(), std::size_t{2});
        QVERIFY(rig.page->cards().empty());
    }

    // ---- looks

    void screenshot_of_an_opened_session() {
        if (german()) QSKIP("pictures are taken in the English run");
        Rig rig;
        const Session session = rig.session(march(5, 14, 7));
        rig.feed(session, FeedItemType::TRANSCRIPT, "Other: So where did the budget end up this quarter?");
        rig.feed(session, FeedItemType::TRANSCRIPT, "You: Let me check the numbers.");
        rig.feed(session, FeedItemType::QUESTION, "How much did the budget grow?");
        rig.feed(
            session, FeedItemType::ANSWER,
            "The budget grew by **4%** against last quarter, mostly for hiring:\n\n- two engineers\n- one designer");
        rig.feed(session, FeedItemType::TRANSCRIPT, "Other: And the hiring plan?");
        rig.load();
        rig.open(session);
        QVERIFY(rig.on_screen);
        QTest::qWait(100);
        testing::save_screenshot(rig.panel, QStringLiteral("detail"));

        // A run that failed says why under the header.
        QTest::mouseClick(rig.page->transcribe_button(), Qt::LeftButton);
        rig.finish_transcription();
        QTest::qWait(100);
        testing::save_screenshot(rig.panel, QStringLiteral("detail-transcription-failed"));
    }

    void screenshot_of_the_list() {
        if (german()) QSKIP("pictures are taken in the English run");
        Rig rig;
        rig.past_session(march(3, 9, 15), 1);
        rig.past_session(march(4, 16, 40), 0);
        rig.past_session(march(5, 14, 7), 3);
        rig.load();
        QVERIFY(rig.on_screen);
        testing::save_screenshot(rig.panel, QStringLiteral("list"));
    }
};

QTEST_MAIN(TestSessionHistoryView)
#include "test_session_history_view.moc"
