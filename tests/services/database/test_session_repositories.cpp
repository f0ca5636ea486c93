#include "core/error.h"
#include "services/database/chat_feed_item_repository.h"
#include "services/database/session_repository.h"
#include "services/database/transcript_entry_repository.h"
#include "support/temp_database.h"

#include <QTest>

#include <chrono>
#include <map>
#include <optional>
#include <vector>

using namespace quillora;
using database::Row;
using database::SessionRepository;
using database::TranscriptEntryRepository;
using database::Value;
using testing::TempDatabase;

Q_DECLARE_METATYPE(std::optional<std::int64_t>)
Q_DECLARE_METATYPE(std::vector<int>)
Q_DECLARE_METATYPE(Value)

namespace {

Timestamp minute(int m) { return make_timestamp(2024, 3, 1, 9, m, 0); }

Session session_at(int m, std::optional<std::string> brain_id = "brain-1") {
    return Session{.name = "Stand-up", .current_brain_id = std::move(brain_id), .created_at = minute(m)};
}

// Stores lines at minutes 1..count, in a shuffled order, and returns them by time.
std::vector<TranscriptEntry> store_lines(TranscriptEntryRepository& entries, const std::string& session_id, int count) {
    std::vector<TranscriptEntry> by_time;
    for (int m = 1; m <= count; ++m) {
        by_time.push_back(TranscriptEntry{.session_id = session_id,
                                          .speaker = m % 2 ? SpeakerType::USER : SpeakerType::OTHER,
                                          .text = "line " + std::to_string(m),
                                          .confidence = 0.5,
                                          .timestamp = minute(m)});
    }
    for (int i = count - 1; i >= 0; i -= 2) entries.create(by_time[static_cast<std::size_t>(i)]);
    for (int i = count - 2; i >= 0; i -= 2) entries.create(by_time[static_cast<std::size_t>(i)]);
    return by_time;
}

std::vector<std::string> texts(const std::vector<TranscriptEntry>& lines) {
    std::vector<std::string> out;
    for (const TranscriptEntry& line : lines) out.push_back(line.text);
    return out;
}

std::vector<std::string> names(const std::vector<Session>& sessions) {
    std::vector<std::string> out;
    for (const Session& session : sessions) out.push_back(session.name);
    return out;
}

}  // namespace

class TestSessionRepositories : public QObject {
    Q_OBJECT

private slots:
    void create_stores_every_field_and_returns_the_record_data();
    void create_stores_every_field_and_returns_the_record();
    void get_of_an_unknown_id_is_none();
    void recent_for_brain_lists_only_that_brain_newest_first();
    void recent_for_brain_limits_to_twenty_by_default();
    void recent_with_feed_filters_before_the_limit_data();
    void recent_with_feed_filters_before_the_limit();
    void recent_with_feed_walks_the_brain_s_index_newest_first();
    void get_recent_and_get_live();
    void update_writes_only_its_four_columns();
    void ending_twice_keeps_the_later_end_time();
    void delete_removes_only_the_session_row();
    void rating_is_stored_and_an_unknown_id_changes_nothing();
    void a_session_stored_without_a_creation_time_reads_back_without_one();

    void transcript_line_round_trips();
    void lines_by_session_honour_the_limit_data();
    void lines_by_session_honour_the_limit();
    void recent_lines_are_the_newest_ten_oldest_first();
    void a_line_that_fails_to_decode_fails_the_whole_read_data();
    void a_line_that_fails_to_decode_fails_the_whole_read();
    void a_line_already_stored_is_not_stored_again_data();
    void a_line_already_stored_is_not_stored_again();
};

void TestSessionRepositories::create_stores_every_field_and_returns_the_record_data() {
    QTest::addColumn<bool>("live");
    QTest::addColumn<bool>("ended");
    QTest::addColumn<std::int64_t>("stored_live");
    QTest::newRow("live, not ended") << true << false << std::int64_t{1};
    QTest::newRow("idle, not ended") << false << false << std::int64_t{0};
    QTest::newRow("ended") << false << true << std::int64_t{0};
}

void TestSessionRepositories::create_stores_every_field_and_returns_the_record() {
    QFETCH(bool, live);
    QFETCH(bool, ended);
    QFETCH(std::int64_t, stored_live);
    TempDatabase temp;
    SessionRepository sessions(temp.db());
    const Session session{.name = "Interview é",
                          .audio_input_device = "Built-in Microphone",
                          .audio_output_device = std::nullopt,
                          .is_live = live,
                          .current_brain_id = "brain-1",
                          .rating = std::nullopt,
                          .created_at = make_timestamp(2024, 1, 2, 3, 4, 5, 7),
                          .ended_at = ended ? std::optional(make_timestamp(2024, 1, 2, 4, 0, 0)) : std::nullopt};

    QCOMPARE(sessions.create(session), session);

    const Row row = temp.row("SELECT * FROM sessions WHERE id = ?", {session.id});
    QCOMPARE(row[1], Value("Interview é"));
    QCOMPARE(row[2], Value("Built-in Microphone"));
    QCOMPARE(row[3], Value());
    QCOMPARE(row[4], Value(stored_live));
    QCOMPARE(row[5], Value("brain-1"));
    QCOMPARE(row[6], Value("2024-01-02T03:04:05.000007"));
    QCOMPARE(row[7], ended ? Value("2024-01-02T04:00:00") : Value());
    QCOMPARE(row[8], Value());
    QCOMPARE(sessions.get(session.id), std::optional(session));
}

void TestSessionRepositories::get_of_an_unknown_id_is_none() {
    TempDatabase temp;
    SessionRepository sessions(temp.db());
    sessions.create(session_at(1));
    QCOMPARE(sessions.get("no-such-session"), std::optional<Session>());
}

void TestSessionRepositories::recent_for_brain_lists_only_that_brain_newest_first() {
    TempDatabase temp;
    SessionRepository sessions(temp.db());
    Session first = session_at(1);
    first.name = "first";
    Session second = session_at(3);
    second.name = "second";
    Session other = session_at(2, "brain-2");
    other.name = "other";
    Session orphan = session_at(4, std::nullopt);
    orphan.name = "orphan";
    for (const Session& s : {second, other, orphan, first}) sessions.create(s);

    QCOMPARE(names(sessions.get_recent_for_brain("brain-1")), (std::vector<std::string>{"second", "first"}));
    QCOMPARE(names(sessions.get_recent_for_brain("brain-2")), (std::vector<std::string>{"other"}));
    QVERIFY(sessions.get_recent_for_brain("brain-without-sessions").empty());
    // A comparison with NULL matches no row, so orphans never appear.
    QVERIFY(sessions.get_recent_for_brain(std::nullopt).empty());
}

void TestSessionRepositories::recent_for_brain_limits_to_twenty_by_default() {
    TempDatabase temp;
    SessionRepository sessions(temp.db());
    for (int m = 0; m < 55; ++m) sessions.create(session_at(m));

    const std::vector<Session> recent = sessions.get_recent_for_brain("brain-1");
    QCOMPARE(recent.size(), std::size_t{20});
    QCOMPARE(recent.front().created_at, std::optional(minute(54)));
    QCOMPARE(recent.back().created_at, std::optional(minute(35)));
    QCOMPARE(sessions.get_recent_for_brain("brain-1", 50).size(), std::size_t{50});
}

void TestSessionRepositories::recent_with_feed_filters_before_the_limit_data() {
    QTest::addColumn<int>("recorded");    // sessions with a feed row, at minutes 0, 1, ...
    QTest::addColumn<int>("idle_after");  // newer sessions without one
    QTest::addColumn<int>("limit");
    QTest::addColumn<int>("excluded");             // minute of the left-out session, or -1
    QTest::addColumn<std::vector<int>>("listed");  // minutes, newest first
    QTest::newRow("sixty idle sessions after five recorded ones")
        << 5 << 60 << 50 << -1 << std::vector<int>{4, 3, 2, 1, 0};
    QTest::newRow("the limit counts only sessions with a feed") << 5 << 60 << 3 << -1 << std::vector<int>{4, 3, 2};
    QTest::newRow("the left-out session takes no place") << 5 << 60 << 3 << 4 << std::vector<int>{3, 2, 1};
    QTest::newRow("an idle session left out changes nothing") << 2 << 3 << 50 << 62 << std::vector<int>{1, 0};
    QTest::newRow("nothing recorded") << 0 << 10 << 50 << -1 << std::vector<int>{};
}

void TestSessionRepositories::recent_with_feed_filters_before_the_limit() {
    QFETCH(int, recorded);
    QFETCH(int, idle_after);
    QFETCH(int, limit);
    QFETCH(int, excluded);
    QFETCH(std::vector<int>, listed);
    TempDatabase temp;
    SessionRepository sessions(temp.db());
    database::ChatFeedItemRepository feed(temp.db());
    std::map<int, std::string> ids;  // by minute
    for (int m = 0; m < recorded; ++m) {
        ids[m] = sessions.create(session_at(m)).id;
        feed.create(ChatFeedItem{.session_id = ids[m], .item_type = FeedItemType::TRANSCRIPT, .content = "You: hi"});
    }
    for (int m = 60; m < 60 + idle_after; ++m) ids[m] = sessions.create(session_at(m)).id;
    // Another brain's recorded session, newer than all of them.
    const Session other = sessions.create(session_at(200, "brain-2"));
    feed.create(ChatFeedItem{.session_id = other.id, .item_type = FeedItemType::QUESTION, .content = "Why?"});

    const std::optional<std::string> exclude = excluded < 0 ? std::nullopt : std::optional(ids.at(excluded));
    std::vector<int> minutes;
    for (const Session& session : sessions.get_recent_with_feed_for_brain("brain-1", exclude, limit)) {
        minutes.push_back(static_cast<int>(
            std::chrono::duration_cast<std::chrono::minutes>(*session.created_at - minute(0)).count()));
    }
    QCOMPARE(minutes, listed);
}

void TestSessionRepositories::recent_with_feed_walks_the_brain_s_index_newest_first() {
    TempDatabase temp;
    // The plan the engine chooses: the brain's sessions through their index
    // by creation time (no sort of all of them), one probe of the feed's
    // index per session, never a scan of either table.
    std::string plan;
    for (const Row& row : temp.rows(std::string("EXPLAIN QUERY PLAN ") + SessionRepository::RECENT_WITH_FEED_FOR_BRAIN,
                                    {"brain-1", nullptr, 50})) {
        plan += row[3].as_text() + "\n";
    }
    QVERIFY2(plan.find("SEARCH sessions USING INDEX idx_sessions_brain (current_brain_id=?)") != std::string::npos,
             plan.c_str());
    QVERIFY2(plan.find("USING COVERING INDEX idx_chat_feed_items_session") != std::string::npos, plan.c_str());
    QVERIFY2(plan.find("SCAN") == std::string::npos && plan.find("TEMP B-TREE") == std::string::npos, plan.c_str());
}

void TestSessionRepositories::get_recent_and_get_live() {
    TempDatabase temp;
    SessionRepository sessions(temp.db());
    QCOMPARE(sessions.get_live(), std::optional<Session>());
    for (int m = 0; m < 25; ++m) sessions.create(session_at(m, std::nullopt));
    Session live = session_at(30);
    live.is_live = true;
    sessions.create(live);

    const std::vector<Session> recent = sessions.get_recent();
    QCOMPARE(recent.size(), std::size_t{20});
    QCOMPARE(recent.front(), live);
    QCOMPARE(sessions.get_recent(3).back().created_at, std::optional(minute(23)));
    QCOMPARE(sessions.get_live(), std::optional(live));
}

void TestSessionRepositories::update_writes_only_its_four_columns() {
    TempDatabase temp;
    SessionRepository sessions(temp.db());
    Session stored = session_at(1);
    stored.audio_input_device = "Mic";
    stored.rating = 1;
    sessions.create(stored);

    Session changed = stored;
    changed.name = "Renamed";
    changed.is_live = true;
    changed.current_brain_id = std::nullopt;
    changed.ended_at = minute(9);
    changed.audio_input_device = "Other mic";
    changed.audio_output_device = "Speakers";
    changed.rating = -1;
    changed.created_at = minute(5);
    QCOMPARE(sessions.update(changed), changed);

    Session expected = stored;
    expected.name = "Renamed";
    expected.is_live = true;
    expected.current_brain_id = std::nullopt;
    expected.ended_at = minute(9);
    QCOMPARE(sessions.get(stored.id), std::optional(expected));

    // An unknown id changes nothing and returns the record.
    const Session unknown = session_at(2);
    QCOMPARE(sessions.update(unknown), unknown);
    QCOMPARE(sessions.get(unknown.id), std::optional<Session>());
}

void TestSessionRepositories::ending_twice_keeps_the_later_end_time() {
    TempDatabase temp;
    SessionRepository sessions(temp.db());
    Session live = session_at(1);
    live.is_live = true;
    sessions.create(live);

    const Timestamp before = now();
    sessions.end_session(live.id);
    const Timestamp first_end = *sessions.get(live.id)->ended_at;
    QVERIFY(first_end >= before);
    QTest::qSleep(5);
    sessions.end_session(live.id);

    const Session ended = *sessions.get(live.id);
    QCOMPARE(ended.is_live, false);
    QVERIFY(*ended.ended_at > first_end);
    QVERIFY(*ended.ended_at <= now());
    QCOMPARE(ended.name, live.name);
    QCOMPARE(ended.current_brain_id, live.current_brain_id);
    sessions.end_session("no-such-session");
}

void TestSessionRepositories::delete_removes_only_the_session_row() {
    TempDatabase temp;
    SessionRepository sessions(temp.db());
    TranscriptEntryRepository entries(temp.db());
    const Session session = sessions.create(session_at(1));
    const Session kept = sessions.create(session_at(2));
    store_lines(entries, session.id, 3);

    QVERIFY(sessions.delete_(session.id));
    QCOMPARE(sessions.get(session.id), std::optional<Session>());
    QCOMPARE(sessions.get(kept.id), std::optional(kept));
    QCOMPARE(entries.get_by_session(session.id).size(), std::size_t{3});
    QVERIFY(sessions.delete_("no-such-session"));
}

void TestSessionRepositories::rating_is_stored_and_an_unknown_id_changes_nothing() {
    TempDatabase temp;
    SessionRepository sessions(temp.db());
    const Session session = sessions.create(session_at(1));
    sessions.set_rating(session.id, -1);
    QCOMPARE(sessions.get(session.id)->rating, std::optional<std::int64_t>(-1));

    sessions.set_rating("no-such-session", 1);
    QCOMPARE(temp.value("SELECT COUNT(*) FROM sessions"), Value(1));
    QCOMPARE(temp.value("SELECT COUNT(*) FROM sessions WHERE rating = 1"), Value(0));
}

void TestSessionRepositories::a_session_stored_without_a_creation_time_reads_back_without_one() {
    TempDatabase temp;
    SessionRepository sessions(temp.db());
    sessions.create(session_at(5));
    temp.rows(
        "INSERT INTO sessions (id, name, is_live, current_brain_id, created_at) "
        "VALUES ('old', 'Old', 0, 'brain-1', NULL)");

    QCOMPARE(sessions.get("old")->created_at, std::optional<Timestamp>());
    // One such row never spoils the list of the brain's sessions.
    QCOMPARE(names(sessions.get_recent_for_brain("brain-1")), (std::vector<std::string>{"Stand-up", "Old"}));
    sessions.create(Session{.id = "again", .created_at = std::nullopt});
    QCOMPARE(temp.value("SELECT created_at FROM sessions WHERE id = 'again'"), Value());
}

void TestSessionRepositories::transcript_line_round_trips() {
    TempDatabase temp;
    TranscriptEntryRepository entries(temp.db());
    const TranscriptEntry entry{.session_id = "s",
                                .speaker = SpeakerType::OTHER,
                                .text = "Bonjour, ça va ?",
                                .confidence = 0.25,
                                .timestamp = make_timestamp(2024, 1, 2, 3, 4, 5, 7)};
    QCOMPARE(entries.create(entry), entry);

    const Row row = temp.row("SELECT * FROM transcript_entries");
    QCOMPARE(row, (Row{entry.id, "s", "other", "Bonjour, ça va ?", 0.25, "2024-01-02T03:04:05.000007"}));
    QCOMPARE(entries.get_by_session("s"), std::vector<TranscriptEntry>{entry});
    QVERIFY(entries.get_by_session("other-session").empty());
}

void TestSessionRepositories::lines_by_session_honour_the_limit_data() {
    QTest::addColumn<std::optional<std::int64_t>>("limit");
    QTest::addColumn<std::vector<int>>("minutes");
    QTest::newRow("none") << std::optional<std::int64_t>() << std::vector<int>{1, 2, 3, 4, 5};
    QTest::newRow("0") << std::optional<std::int64_t>(0) << std::vector<int>{1, 2, 3, 4, 5};
    QTest::newRow("2") << std::optional<std::int64_t>(2) << std::vector<int>{4, 5};
    QTest::newRow("-1") << std::optional<std::int64_t>(-1) << std::vector<int>{1, 2, 3, 4, 5};
    QTest::newRow("more than stored") << std::optional<std::int64_t>(9) << std::vector<int>{1, 2, 3, 4, 5};
}

void TestSessionRepositories::lines_by_session_honour_the_limit() {
    QFETCH(std::optional<std::int64_t>, limit);
    QFETCH(std::vector<int>, minutes);
    TempDatabase temp;
    TranscriptEntryRepository entries(temp.db());
    store_lines(entries, "s", 5);
    store_lines(entries, "another", 3);

    std::vector<std::string> expected;
    for (int m : minutes) expected.push_back("line " + std::to_string(m));
    QCOMPARE(texts(entries.get_by_session("s", limit)), expected);
}

void TestSessionRepositories::recent_lines_are_the_newest_ten_oldest_first() {
    TempDatabase temp;
    TranscriptEntryRepository entries(temp.db());
    const std::vector<TranscriptEntry> by_time = store_lines(entries, "s", 12);
    const std::vector<TranscriptEntry> expected(by_time.begin() + 2, by_time.end());
    QCOMPARE(entries.get_recent("s"), expected);
    QCOMPARE(texts(entries.get_recent("s", 1)), std::vector<std::string>{"line 12"});
}

void TestSessionRepositories::a_line_that_fails_to_decode_fails_the_whole_read_data() {
    QTest::addColumn<Value>("speaker");
    QTest::addColumn<Value>("timestamp");
    QTest::newRow("speaker in another case") << Value("User") << Value("2024-03-01T09:30:00");
    QTest::newRow("NULL speaker") << Value() << Value("2024-03-01T09:30:00");
    QTest::newRow("time that is not ISO-8601") << Value("other") << Value("yesterday");
}

void TestSessionRepositories::a_line_that_fails_to_decode_fails_the_whole_read() {
    QFETCH(Value, speaker);
    QFETCH(Value, timestamp);
    TempDatabase temp;
    TranscriptEntryRepository entries(temp.db());
    store_lines(entries, "s", 3);
    temp.rows(
        "INSERT INTO transcript_entries (id, session_id, speaker, text, confidence, timestamp) "
        "VALUES ('bad', 's', ?, 'text', 1.0, ?)",
        {speaker, timestamp});
    QVERIFY_THROWS_EXCEPTION(ValueError, entries.get_by_session("s"));
    QVERIFY_THROWS_EXCEPTION(ValueError, entries.get_recent("s"));
}

void TestSessionRepositories::a_line_already_stored_is_not_stored_again_data() {
    QTest::addColumn<QString>("session_id");
    QTest::addColumn<int>("speaker");
    QTest::addColumn<int>("second");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("stored");
    QTest::newRow("the same line under a new id") << "s" << 0 << 0 << "Hello there." << false;
    QTest::newRow("another session") << "t" << 0 << 0 << "Hello there." << true;
    QTest::newRow("the other speaker") << "s" << 1 << 0 << "Hello there." << true;
    QTest::newRow("another time") << "s" << 0 << 1 << "Hello there." << true;
    QTest::newRow("another text") << "s" << 0 << 0 << " Hello there." << true;
}

void TestSessionRepositories::a_line_already_stored_is_not_stored_again() {
    QFETCH(QString, session_id);
    QFETCH(int, speaker);
    QFETCH(int, second);
    QFETCH(QString, text);
    QFETCH(bool, stored);
    TempDatabase temp;
    TranscriptEntryRepository entries(temp.db());
    const Timestamp at = make_timestamp(2025, 3, 5, 14, 7, 0, 250000);
    const TranscriptEntry first{
        .session_id = "s", .speaker = SpeakerType::USER, .text = "Hello there.", .timestamp = at};
    QVERIFY(entries.create_unless_stored(first));

    const TranscriptEntry next{.session_id = session_id.toStdString(),
                               .speaker = speaker == 0 ? SpeakerType::USER : SpeakerType::OTHER,
                               .text = text.toStdString(),
                               .confidence = 0.5,
                               .timestamp = at + std::chrono::seconds(second)};
    QCOMPARE(entries.create_unless_stored(next), stored);

    QCOMPARE(temp.value("SELECT COUNT(*) FROM transcript_entries"), Value(stored ? 2 : 1));
    if (stored) QCOMPARE(entries.get_by_session(next.session_id).back(), next);
}

QTEST_GUILESS_MAIN(TestSessionRepositories)
#include "test_session_repositories.moc"
