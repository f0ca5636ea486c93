#include "core/error.h"
#include "services/database/chat_feed_item_repository.h"
#include "services/database/user_settings_repository.h"
#include "support/temp_database.h"

#include <QTest>

#include <map>
#include <optional>
#include <set>
#include <vector>

using namespace quillora;
using database::ChatFeedItemRepository;
using database::Row;
using database::UserSettingsRepository;
using database::Value;
using testing::TempDatabase;

Q_DECLARE_METATYPE(std::vector<std::int64_t>)
Q_DECLARE_METATYPE(std::optional<bool>)
Q_DECLARE_METATYPE(Value)
Q_DECLARE_METATYPE(std::string)

namespace {

ChatFeedItem item(const std::string& session_id, FeedItemType type, std::int64_t position,
                  const std::string& content = "text") {
    return ChatFeedItem{.session_id = session_id, .item_type = type, .content = content, .position = position};
}

}  // namespace

class TestFeedAndSettingsRepositories : public QObject {
    Q_OBJECT

private slots:
    void feed_items_come_by_position_with_replaced_content();
    void next_position_follows_the_highest_data();
    void next_position_follows_the_highest();
    void sessions_with_items_and_question_counts();
    void empty_session_lists_run_no_statement();
    void list_statements_read_the_feed_s_indexes_only_data();
    void list_statements_read_the_feed_s_indexes_only();
    void feed_item_of_an_unknown_type_fails_the_read();

    void settings_read_follows_the_empty_and_boolean_rules_data();
    void settings_read_follows_the_empty_and_boolean_rules();
    void settings_update_then_read_round_trips_data();
    void settings_update_then_read_round_trips();
    void without_the_settings_row_defaults_are_read_and_nothing_is_written();
};

void TestFeedAndSettingsRepositories::feed_items_come_by_position_with_replaced_content() {
    TempDatabase temp;
    ChatFeedItemRepository feed(temp.db());
    ChatFeedItem answer = item("s", FeedItemType::ANSWER, 2, "");
    answer.thread_id = "thread-1";
    const ChatFeedItem question = item("s", FeedItemType::QUESTION, 1, "What did they say?");
    const ChatFeedItem line = item("s", FeedItemType::TRANSCRIPT, 0, "Hello é");
    for (const ChatFeedItem& stored : {answer, question, line}) QCOMPARE(feed.create(stored), stored);
    feed.create(item("other", FeedItemType::STATUS, 0));

    QCOMPARE(temp.row("SELECT * FROM chat_feed_items WHERE id = ?", {answer.id}),
             (Row{answer.id, "s", "answer", "", 2, "thread-1", dt_to_str(answer.created_at)}));
    QCOMPARE(temp.value("SELECT thread_id FROM chat_feed_items WHERE id = ?", {line.id}), Value());

    feed.update_content(answer.id, "They said hello.");
    feed.update_content("no-such-item", "ignored");
    answer.content = "They said hello.";
    QCOMPARE(feed.get_by_session("s"), (std::vector<ChatFeedItem>{line, question, answer}));
    QVERIFY(feed.get_by_session("no-such-session").empty());
}

void TestFeedAndSettingsRepositories::next_position_follows_the_highest_data() {
    QTest::addColumn<std::vector<std::int64_t>>("positions");
    QTest::addColumn<std::int64_t>("next");
    QTest::newRow("no rows") << std::vector<std::int64_t>{} << std::int64_t{0};
    QTest::newRow("0 to 4") << std::vector<std::int64_t>{3, 0, 4, 1, 2} << std::int64_t{5};
    QTest::newRow("after a gap") << std::vector<std::int64_t>{0, 7} << std::int64_t{8};
}

void TestFeedAndSettingsRepositories::next_position_follows_the_highest() {
    QFETCH(std::vector<std::int64_t>, positions);
    QFETCH(std::int64_t, next);
    TempDatabase temp;
    ChatFeedItemRepository feed(temp.db());
    for (std::int64_t position : positions) feed.create(item("s", FeedItemType::TRANSCRIPT, position));
    feed.create(item("other", FeedItemType::TRANSCRIPT, 40));  // other sessions do not count
    QCOMPARE(feed.get_next_position("s"), next);
}

void TestFeedAndSettingsRepositories::sessions_with_items_and_question_counts() {
    TempDatabase temp;
    ChatFeedItemRepository feed(temp.db());
    std::int64_t position = 0;
    for (int i = 0; i < 2; ++i) {
        feed.create(item("a", FeedItemType::QUESTION, position++));
        feed.create(item("a", FeedItemType::ANSWER, position++));
    }
    for (int i = 0; i < 5; ++i) feed.create(item("a", FeedItemType::TRANSCRIPT, position++));
    feed.create(item("a", FeedItemType::STATUS, position++));
    feed.create(item("b", FeedItemType::TRANSCRIPT, 0));
    feed.create(item("c", FeedItemType::QUESTION, 0));

    QCOMPARE(feed.get_session_ids_with_items({"x", "b", "y"}), std::set<std::string>{"b"});
    QCOMPARE(feed.get_session_ids_with_items({"b", "x", "b"}), std::set<std::string>{"b"});
    QCOMPARE(feed.get_session_ids_with_items({"a", "b", "c"}), (std::set<std::string>{"a", "b", "c"}));
    QCOMPARE(feed.get_question_counts({"a", "b"}), (std::map<std::string, std::int64_t>{{"a", 2}}));
    QCOMPARE(feed.get_question_counts({"a", "a", "c", "x"}), (std::map<std::string, std::int64_t>{{"a", 2}, {"c", 1}}));

    // An id is only ever a value: quotes and SQL in it match nothing.
    QVERIFY(feed.get_session_ids_with_items({"a') OR 1=1 --"}).empty());
}

void TestFeedAndSettingsRepositories::empty_session_lists_run_no_statement() {
    TempDatabase temp;
    ChatFeedItemRepository feed(temp.db());
    // Any statement would now fail on the missing table.
    temp.rows("DROP TABLE chat_feed_items");
    QCOMPARE(feed.get_session_ids_with_items({}), std::set<std::string>{});
    QCOMPARE(feed.get_question_counts({}), (std::map<std::string, std::int64_t>{}));
    QVERIFY_THROWS_EXCEPTION(database::DatabaseError, feed.get_question_counts({"a"}));
}

void TestFeedAndSettingsRepositories::list_statements_read_the_feed_s_indexes_only_data() {
    QTest::addColumn<std::string>("statement");
    QTest::addColumn<std::string>("search");
    // Presence: one entry of the feed's index per session, never its rows.
    QTest::newRow("sessions with items") << ChatFeedItemRepository::sessions_with_items_statement(3)
                                         << std::string("USING COVERING INDEX idx_chat_feed_items_session");
    // Counts: only the question entries of the index by session and type.
    QTest::newRow("question counts")
        << ChatFeedItemRepository::question_counts_statement(3)
        << std::string("USING COVERING INDEX idx_chat_feed_items_session_type (session_id=? AND item_type=?)");
}

// A list of long sessions costs what their question rows cost, not what
// their transcripts do: the engine's plans for the two list statements.
void TestFeedAndSettingsRepositories::list_statements_read_the_feed_s_indexes_only() {
    QFETCH(std::string, statement);
    QFETCH(std::string, search);
    TempDatabase temp;
    std::string plan;
    for (const Row& row : temp.rows("EXPLAIN QUERY PLAN " + statement, {"a", "b", "c"}))
        plan += row[3].as_text() + "\n";
    QVERIFY2(plan.find("SEARCH chat_feed_items " + search) != std::string::npos, plan.c_str());
    QVERIFY2(plan.find("SCAN chat_feed_items") == std::string::npos, plan.c_str());
}

void TestFeedAndSettingsRepositories::feed_item_of_an_unknown_type_fails_the_read() {
    TempDatabase temp;
    ChatFeedItemRepository feed(temp.db());
    feed.create(item("s", FeedItemType::QUESTION, 0));
    temp.rows(
        "INSERT INTO chat_feed_items (id, session_id, item_type, content, position, created_at) "
        "VALUES ('bad', 's', 'Question', 'x', 1, '2024-01-01T00:00:00')");
    QVERIFY_THROWS_EXCEPTION(ValueError, feed.get_by_session("s"));
}

void TestFeedAndSettingsRepositories::settings_read_follows_the_empty_and_boolean_rules_data() {
    QTest::addColumn<Value>("days");
    QTest::addColumn<Value>("onboarding");
    QTest::addColumn<Value>("feedback");
    QTest::addColumn<std::int64_t>("read_days");
    QTest::addColumn<bool>("read_onboarding");
    QTest::addColumn<std::optional<bool>>("read_feedback");
    QTest::newRow("all NULL") << Value() << Value() << Value() << std::int64_t{30} << false << std::optional<bool>();
    QTest::newRow("days 0, opt-in 0") << Value(0) << Value(0) << Value(0) << std::int64_t{30} << false
                                      << std::optional<bool>(false);
    QTest::newRow("days 7, opt-in 1") << Value(7) << Value(1) << Value(1) << std::int64_t{7} << true
                                      << std::optional<bool>(true);
    QTest::newRow("non-zero is true") << Value(90) << Value(2) << Value(5) << std::int64_t{90} << true
                                      << std::optional<bool>(true);
}

void TestFeedAndSettingsRepositories::settings_read_follows_the_empty_and_boolean_rules() {
    QFETCH(Value, days);
    QFETCH(Value, onboarding);
    QFETCH(Value, feedback);
    QFETCH(std::int64_t, read_days);
    QFETCH(bool, read_onboarding);
    QFETCH(std::optional<bool>, read_feedback);
    TempDatabase temp;
    temp.rows(
        "UPDATE user_settings SET default_input_device = 'Mic', preferred_model = 'gpt', "
        "max_session_storage_days = ?, onboarding_complete = ?, feedback_opt_in = ? WHERE id = 1",
        {days, onboarding, feedback});
    const UserSettings settings = UserSettingsRepository(temp.db()).get();
    QCOMPARE(settings, (UserSettings{.default_input_device = "Mic",
                                     .max_session_storage_days = read_days,
                                     .onboarding_complete = read_onboarding,
                                     .feedback_opt_in = read_feedback}));
}

void TestFeedAndSettingsRepositories::settings_update_then_read_round_trips_data() {
    QTest::addColumn<std::int64_t>("days");
    QTest::addColumn<std::int64_t>("read_days");
    QTest::addColumn<std::optional<bool>>("feedback");
    QTest::addColumn<Value>("stored_feedback");
    QTest::newRow("never asked") << std::int64_t{14} << std::int64_t{14} << std::optional<bool>() << Value();
    QTest::newRow("opted out") << std::int64_t{30} << std::int64_t{30} << std::optional<bool>(false) << Value(0);
    QTest::newRow("opted in, days 0 reads 30")
        << std::int64_t{0} << std::int64_t{30} << std::optional<bool>(true) << Value(1);
}

void TestFeedAndSettingsRepositories::settings_update_then_read_round_trips() {
    QFETCH(std::int64_t, days);
    QFETCH(std::int64_t, read_days);
    QFETCH(std::optional<bool>, feedback);
    QFETCH(Value, stored_feedback);
    TempDatabase temp;
    UserSettingsRepository repository(temp.db());
    QCOMPARE(repository.get(), UserSettings{});
    temp.rows("UPDATE user_settings SET preferred_model = 'gpt-4' WHERE id = 1");

    const UserSettings settings{.default_input_device = "Built-in Microphone",
                                .default_output_device = std::nullopt,
                                .default_brain_id = "brain-1",
                                .data_directory = "/data é",
                                .max_session_storage_days = days,
                                .onboarding_complete = true,
                                .feedback_opt_in = feedback};
    QCOMPARE(repository.update(settings), settings);

    UserSettings expected = settings;
    expected.max_session_storage_days = read_days;
    QCOMPARE(repository.get(), expected);
    QCOMPARE(temp.row("SELECT * FROM user_settings"),
             (Row{1, "Built-in Microphone", nullptr, "brain-1", "", "/data é", days, 1, stored_feedback}));
}

void TestFeedAndSettingsRepositories::without_the_settings_row_defaults_are_read_and_nothing_is_written() {
    TempDatabase temp;
    temp.rows("DELETE FROM user_settings");
    UserSettingsRepository repository(temp.db());
    const UserSettings changed{.default_brain_id = "b", .onboarding_complete = true, .feedback_opt_in = true};
    QCOMPARE(repository.update(changed), changed);
    QCOMPARE(repository.get(), UserSettings{});
    QCOMPARE(temp.value("SELECT COUNT(*) FROM user_settings"), Value(0));
}

QTEST_GUILESS_MAIN(TestFeedAndSettingsRepositories)
#include "test_feed_and_settings_repositories.moc"
