#include "core/error.h"
#include "services/database/row_mapping.h"
#include "support/temp_database.h"

#include <QTest>

using namespace quillora;
using database::Operation;
using database::Row;
using database::Value;
using testing::TempDatabase;

Q_DECLARE_METATYPE(Value)
Q_DECLARE_METATYPE(std::optional<Json>)
Q_DECLARE_METATYPE(std::optional<bool>)

namespace {

const Timestamp CREATED = make_timestamp(2024, 1, 2, 3, 4, 5, 7);
const Timestamp UPDATED = make_timestamp(2024, 1, 2, 3, 4, 5);
const std::string CREATED_TEXT = "2024-01-02T03:04:05.000007";
const std::string UPDATED_TEXT = "2024-01-02T03:04:05";

// Stores one row with the given columns and reads it back with SELECT *.
Row stored_row(TempDatabase& temp, const std::string& table, const std::vector<std::string>& columns,
               const std::vector<Value>& values) {
    std::string names;
    std::string places;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        names += (i ? ", " : "") + columns[i];
        places += i ? ", ?" : "?";
    }
    return temp.conn().run([&](Operation& op) {
        op.execute("DELETE FROM " + table);
        op.execute("INSERT INTO " + table + " (" + names + ") VALUES (" + places + ")", values);
        return *op.execute("SELECT * FROM " + table).fetch_one();
    });
}

Row chunk_row(TempDatabase& temp, const Value& source_meta) {
    return temp.conn().run([&](Operation& op) {
        op.execute("DELETE FROM document_chunks");
        op.execute(
            "INSERT INTO document_chunks (id, resource_id, filepath, chunk_index, start_char, end_char, text, "
            "embedding, source_meta, created_at) VALUES ('c', 'r', '/docs/a.md', 2, 10, 20, 'chunk text', NULL, ?, ?)",
            {source_meta, CREATED_TEXT});
        return *op.execute(
                      "SELECT id, resource_id, filepath, chunk_index, start_char, end_char, text, source_meta, "
                      "created_at FROM document_chunks")
                    .fetch_one();
    });
}

Row interaction_row(TempDatabase& temp, const Value& snapshot, const Value& tools, const Value& messages) {
    return stored_row(
        temp, "interactions",
        {"id", "session_id", "brain_id", "question_id", "query_type", "query_text", "transcript_snapshot_json",
         "artifacts_used_json", "system_prompt", "tools_json", "messages_json", "created_at"},
        {"i", "s", "b", nullptr, "freeform", "What now?", snapshot, "[\"r1\"]", nullptr, tools, messages,
         CREATED_TEXT});
}

Row settings_row(TempDatabase& temp, const Value& days, const Value& onboarding, const Value& feedback) {
    return temp.conn().run([&](Operation& op) {
        op.execute(
            "UPDATE user_settings SET max_session_storage_days = ?, onboarding_complete = ?, feedback_opt_in = ? "
            "WHERE id = 1",
            {days, onboarding, feedback});
        return *op.execute("SELECT * FROM user_settings WHERE id = 1").fetch_one();
    });
}

}  // namespace

class TestRowMapping : public QObject {
    Q_OBJECT

private slots:
    void brain_reads_back_with_empty_texts_for_null();
    void question_and_resource_read_back_every_field();
    void session_liveness_follows_the_boolean_rule_data();
    void session_liveness_follows_the_boolean_rule();
    void transcript_confidence_reads_empty_as_one_data();
    void transcript_confidence_reads_empty_as_one();
    void chunk_source_meta_reads_empty_as_none_data();
    void chunk_source_meta_reads_empty_as_none();
    void interaction_lists_follow_their_empty_rules();
    void response_reads_file_references_and_empty_counts();
    void step_and_feed_item_read_back_every_field();
    void tool_call_arguments_must_be_json_data();
    void tool_call_arguments_must_be_json();
    void enumeration_text_must_name_a_member_data();
    void enumeration_text_must_name_a_member();
    void time_text_must_be_iso_8601();
    void settings_follow_the_empty_and_boolean_rules_data();
    void settings_follow_the_empty_and_boolean_rules();
    void short_row_is_an_error();
};

void TestRowMapping::brain_reads_back_with_empty_texts_for_null() {
    TempDatabase temp;
    const Row row = stored_row(temp, "brains",
                               {"id", "name", "description", "default_model_config_json", "template_type",
                                "system_prompt", "created_at", "updated_at"},
                               {"b", "Sales", nullptr, "{}", nullptr, nullptr, CREATED_TEXT, UPDATED_TEXT});
    const Brain expected{.id = "b",
                         .name = "Sales",
                         .description = "",
                         .template_type = std::nullopt,
                         .system_prompt = "",
                         .created_at = CREATED,
                         .updated_at = UPDATED};
    QCOMPARE(database::row_to_brain(row), expected);

    const Row full = stored_row(temp, "brains",
                                {"id", "name", "description", "default_model_config_json", "template_type",
                                 "system_prompt", "created_at", "updated_at"},
                                {"b", "Sales", "Calls", "{}", "sales_call", "Be brief.", CREATED_TEXT, UPDATED_TEXT});
    const Brain brain = database::row_to_brain(full);
    QCOMPARE(brain.description, std::string("Calls"));
    QCOMPARE(brain.template_type, std::optional<std::string>("sales_call"));
    QCOMPARE(brain.system_prompt, std::string("Be brief."));
}

void TestRowMapping::question_and_resource_read_back_every_field() {
    TempDatabase temp;
    const Row question =
        stored_row(temp, "questions",
                   {"id", "brain_id", "text", "position", "model_config_override_json", "created_at", "updated_at"},
                   {"q", "b", "What did they ask?", 3, nullptr, CREATED_TEXT, UPDATED_TEXT});
    QCOMPARE(database::row_to_question(question), (Question{.id = "q",
                                                            .brain_id = "b",
                                                            .text = "What did they ask?",
                                                            .position = 3,
                                                            .created_at = CREATED,
                                                            .updated_at = UPDATED}));

    const Row resource =
        stored_row(temp, "resources",
                   {"id", "resource_type", "name", "path", "size_bytes", "file_count", "index_status", "indexed_at",
                    "index_error", "created_at"},
                   {"r", "folder", "Docs", "/home/u/Docs", 2048, 7, "indexed", UPDATED_TEXT, nullptr, CREATED_TEXT});
    QCOMPARE(database::row_to_resource(resource), (Resource{.id = "r",
                                                            .resource_type = ResourceType::FOLDER,
                                                            .name = "Docs",
                                                            .path = "/home/u/Docs",
                                                            .size_bytes = 2048,
                                                            .file_count = 7,
                                                            .index_status = IndexStatus::INDEXED,
                                                            .indexed_at = UPDATED,
                                                            .index_error = std::nullopt,
                                                            .created_at = CREATED}));
}

void TestRowMapping::session_liveness_follows_the_boolean_rule_data() {
    QTest::addColumn<Value>("stored");
    QTest::addColumn<bool>("live");
    QTest::newRow("1") << Value(1) << true;
    QTest::newRow("2") << Value(2) << true;
    QTest::newRow("0") << Value(0) << false;
    QTest::newRow("NULL") << Value() << false;
}

void TestRowMapping::session_liveness_follows_the_boolean_rule() {
    QFETCH(Value, stored);
    QFETCH(bool, live);
    TempDatabase temp;
    const Row row = stored_row(temp, "sessions",
                               {"id", "name", "audio_input_device", "audio_output_device", "is_live",
                                "current_brain_id", "rating", "created_at", "ended_at"},
                               {"s", nullptr, "Mic", nullptr, stored, "b", -1, CREATED_TEXT, UPDATED_TEXT});
    QCOMPARE(row[8], Value(-1));  // the rating is the ninth value of the row
    QCOMPARE(database::row_to_session(row), (Session{.id = "s",
                                                     .name = "",
                                                     .audio_input_device = "Mic",
                                                     .audio_output_device = std::nullopt,
                                                     .is_live = live,
                                                     .current_brain_id = "b",
                                                     .rating = -1,
                                                     .created_at = CREATED,
                                                     .ended_at = UPDATED}));
}

void TestRowMapping::transcript_confidence_reads_empty_as_one_data() {
    QTest::addColumn<Value>("stored");
    QTest::addColumn<double>("confidence");
    QTest::newRow("0") << Value(0.0) << 1.0;
    QTest::newRow("NULL") << Value() << 1.0;
    QTest::newRow("0.25") << Value(0.25) << 0.25;
    QTest::newRow("1") << Value(1.0) << 1.0;
}

void TestRowMapping::transcript_confidence_reads_empty_as_one() {
    QFETCH(Value, stored);
    QFETCH(double, confidence);
    TempDatabase temp;
    const Row row =
        stored_row(temp, "transcript_entries", {"id", "session_id", "speaker", "text", "confidence", "timestamp"},
                   {"t", "s", "other", "Hello there", stored, CREATED_TEXT});
    QCOMPARE(database::row_to_entry(row), (TranscriptEntry{.id = "t",
                                                           .session_id = "s",
                                                           .speaker = SpeakerType::OTHER,
                                                           .text = "Hello there",
                                                           .confidence = confidence,
                                                           .timestamp = CREATED}));
}

void TestRowMapping::chunk_source_meta_reads_empty_as_none_data() {
    QTest::addColumn<Value>("stored");
    QTest::addColumn<std::optional<Json>>("source_meta");
    QTest::newRow("NULL") << Value() << std::optional<Json>();
    QTest::newRow("empty text") << Value("") << std::optional<Json>();
    QTest::newRow("map") << Value("{\"page\": 2, \"sheet\": \"A\"}")
                         << std::optional<Json>(Json{{"page", 2}, {"sheet", "A"}});
}

void TestRowMapping::chunk_source_meta_reads_empty_as_none() {
    QFETCH(Value, stored);
    QFETCH(std::optional<Json>, source_meta);
    TempDatabase temp;
    const DocumentChunk chunk = database::row_to_chunk(chunk_row(temp, stored));
    QCOMPARE(chunk, (DocumentChunk{.id = "c",
                                   .resource_id = "r",
                                   .filepath = "/docs/a.md",
                                   .chunk_index = 2,
                                   .start_char = 10,
                                   .end_char = 20,
                                   .text = "chunk text",
                                   .embedding = {},
                                   .source_meta = source_meta,
                                   .created_at = CREATED}));
    if (source_meta) QCOMPARE(json::dumps(*chunk.source_meta), json::dumps(*source_meta));
}

void TestRowMapping::interaction_lists_follow_their_empty_rules() {
    TempDatabase temp;
    const Interaction none = database::row_to_interaction(interaction_row(temp, nullptr, nullptr, nullptr));
    QVERIFY(none.transcript_snapshot.empty());
    QCOMPARE(none.resources_used, std::vector<std::string>{"r1"});
    QCOMPARE(none.tools, std::optional<std::vector<Json>>());
    QCOMPARE(none.messages, std::optional<std::vector<Json>>());
    QCOMPARE(none.query_type, QueryType::FREEFORM);
    QCOMPARE(none.created_at, CREATED);

    const Interaction empty = database::row_to_interaction(interaction_row(temp, "", "[]", ""));
    QVERIFY(empty.transcript_snapshot.empty());
    QCOMPARE(empty.tools, std::optional<std::vector<Json>>(std::vector<Json>{}));
    QCOMPARE(empty.messages, std::optional<std::vector<Json>>());

    const Interaction full = database::row_to_interaction(
        interaction_row(temp, "[\"e1\", \"e2\"]", "[{\"type\": \"web_search\"}]", "[{\"role\": \"user\"}]"));
    QCOMPARE(full.transcript_snapshot, (std::vector<std::string>{"e1", "e2"}));
    QCOMPARE(full.tools, std::optional<std::vector<Json>>(std::vector<Json>{Json{{"type", "web_search"}}}));
    QCOMPARE(full.messages, std::optional<std::vector<Json>>(std::vector<Json>{Json{{"role", "user"}}}));

    QVERIFY_THROWS_EXCEPTION(ValueError, database::row_to_interaction(interaction_row(temp, "[", nullptr, nullptr)));
}

void TestRowMapping::response_reads_file_references_and_empty_counts() {
    TempDatabase temp;
    const std::vector<std::string> columns{"id",         "interaction_id", "text",          "file_references_json",
                                           "model_used", "tokens_input",   "tokens_output", "latency_ms",
                                           "created_at"};
    for (const Value& empty : {Value(), Value("")}) {
        const AIResponse response = database::row_to_response(
            stored_row(temp, "ai_responses", columns,
                       {"a", "i", "Answer", empty, "gpt", nullptr, nullptr, nullptr, CREATED_TEXT}));
        QVERIFY(response.file_references.empty());
        QCOMPARE(response.tokens_input, std::int64_t{0});
        QCOMPARE(response.tokens_output, std::int64_t{0});
        QCOMPARE(response.latency_ms, std::int64_t{0});
    }
    const FileReference first{.resource_id = "r", .filepath = "/a.md", .display_name = "a.md", .relevance_score = 0.5};
    const FileReference second{.resource_id = "r",
                               .filepath = "/b.pdf",
                               .display_name = "b.pdf",
                               .relevance_score = 0.25,
                               .source_meta = Json{{"page", 3}}};
    const std::string references = json::dumps(Json::array({first.to_dict(), second.to_dict()}));
    const AIResponse response = database::row_to_response(
        stored_row(temp, "ai_responses", columns, {"a", "i", "Answer", references, "gpt", 12, 34, 560, CREATED_TEXT}));
    QCOMPARE(response, (AIResponse{.id = "a",
                                   .interaction_id = "i",
                                   .text = "Answer",
                                   .file_references = {first, second},
                                   .model_used = "gpt",
                                   .tokens_input = 12,
                                   .tokens_output = 34,
                                   .latency_ms = 560,
                                   .created_at = CREATED}));
}

void TestRowMapping::step_and_feed_item_read_back_every_field() {
    TempDatabase temp;
    const Row step =
        stored_row(temp, "execution_steps",
                   {"id", "interaction_id", "step_type", "status", "details", "started_at", "completed_at"},
                   {"e", "i", "searching_files", "in_progress", nullptr, CREATED_TEXT, nullptr});
    QCOMPARE(database::row_to_step(step), (ExecutionStep{.id = "e",
                                                         .interaction_id = "i",
                                                         .step_type = StepType::SEARCHING_FILES,
                                                         .status = StepStatus::IN_PROGRESS,
                                                         .details = std::nullopt,
                                                         .started_at = CREATED,
                                                         .completed_at = std::nullopt}));
    const Row item = stored_row(temp, "chat_feed_items",
                                {"id", "session_id", "item_type", "content", "position", "thread_id", "created_at"},
                                {"f", "s", "answer", "", 4, "thread-1", CREATED_TEXT});
    QCOMPARE(database::row_to_item(item), (ChatFeedItem{.id = "f",
                                                        .session_id = "s",
                                                        .item_type = FeedItemType::ANSWER,
                                                        .content = "",
                                                        .position = 4,
                                                        .thread_id = "thread-1",
                                                        .created_at = CREATED}));
}

void TestRowMapping::tool_call_arguments_must_be_json_data() {
    QTest::addColumn<Value>("stored");
    QTest::addColumn<bool>("readable");
    QTest::newRow("map") << Value("{\"query\": \"pricing\", \"limit\": 5}") << true;
    QTest::newRow("NULL") << Value() << false;
    QTest::newRow("empty text") << Value("") << false;
    QTest::newRow("broken") << Value("{\"query\":") << false;
}

void TestRowMapping::tool_call_arguments_must_be_json() {
    QFETCH(Value, stored);
    QFETCH(bool, readable);
    TempDatabase temp;
    const Row row = stored_row(
        temp, "tool_calls",
        {"id", "interaction_id", "call_id", "tool_name", "arguments_json", "result", "duration_ms", "created_at"},
        {"t", "i", "call_1", "search_files", stored, "found", 12, CREATED_TEXT});
    if (!readable) {
        QVERIFY_THROWS_EXCEPTION(ValueError, database::row_to_record(row));
        return;
    }
    const ToolCallRecord record = database::row_to_record(row);
    QCOMPARE(json::dumps(record.arguments), std::string("{\"query\": \"pricing\", \"limit\": 5}"));
    QCOMPARE(record.result, std::optional<std::string>("found"));
    QCOMPARE(record.duration_ms, std::optional<std::int64_t>(12));
    QCOMPARE(record.call_id, std::string("call_1"));
    QCOMPARE(record.created_at, CREATED);
}

void TestRowMapping::enumeration_text_must_name_a_member_data() {
    QTest::addColumn<Value>("stored");
    QTest::newRow("unknown") << Value("bogus");
    QTest::newRow("other case") << Value("Question");
    QTest::newRow("blank around") << Value(" question");
    QTest::newRow("NULL") << Value();
    QTest::newRow("number") << Value(1);
}

void TestRowMapping::enumeration_text_must_name_a_member() {
    QFETCH(Value, stored);
    TempDatabase temp;
    const Row row = stored_row(temp, "chat_feed_items",
                               {"id", "session_id", "item_type", "content", "position", "thread_id", "created_at"},
                               {"f", "s", stored, "text", 0, nullptr, CREATED_TEXT});
    QVERIFY_THROWS_EXCEPTION(ValueError, database::row_to_item(row));
}

void TestRowMapping::time_text_must_be_iso_8601() {
    TempDatabase temp;
    const std::vector<std::string> columns{"id",       "session_id", "item_type", "content",
                                           "position", "thread_id",  "created_at"};
    const Row blank_t =
        stored_row(temp, "chat_feed_items", columns, {"f", "s", "status", "text", 0, nullptr, "2024-01-02 03:04:05"});
    QCOMPARE(database::row_to_item(blank_t).created_at, UPDATED);
    const Row garbage =
        stored_row(temp, "chat_feed_items", columns, {"f", "s", "status", "text", 0, nullptr, "yesterday"});
    QVERIFY_THROWS_EXCEPTION(ValueError, database::row_to_item(garbage));
    const Row missing = stored_row(temp, "chat_feed_items", columns, {"f", "s", "status", "text", 0, nullptr, nullptr});
    QVERIFY_THROWS_EXCEPTION(ValueError, database::row_to_item(missing));
}

void TestRowMapping::settings_follow_the_empty_and_boolean_rules_data() {
    QTest::addColumn<Value>("days");
    QTest::addColumn<Value>("onboarding");
    QTest::addColumn<Value>("feedback");
    QTest::addColumn<std::int64_t>("read_days");
    QTest::addColumn<bool>("read_onboarding");
    QTest::addColumn<std::optional<bool>>("read_feedback");
    QTest::newRow("fresh row") << Value(30) << Value(0) << Value() << std::int64_t{30} << false
                               << std::optional<bool>();
    QTest::newRow("zero days") << Value(0) << Value(1) << Value(0) << std::int64_t{30} << true
                               << std::optional<bool>(false);
    QTest::newRow("NULL days") << Value() << Value() << Value(1) << std::int64_t{30} << false
                               << std::optional<bool>(true);
    QTest::newRow("kept days") << Value(7) << Value(2) << Value(5) << std::int64_t{7} << true
                               << std::optional<bool>(true);
}

void TestRowMapping::settings_follow_the_empty_and_boolean_rules() {
    QFETCH(Value, days);
    QFETCH(Value, onboarding);
    QFETCH(Value, feedback);
    QFETCH(std::int64_t, read_days);
    QFETCH(bool, read_onboarding);
    QFETCH(std::optional<bool>, read_feedback);
    TempDatabase temp;
    QCOMPARE(database::row_to_settings(settings_row(temp, days, onboarding, feedback)),
             (UserSettings{.max_session_storage_days = read_days,
                           .onboarding_complete = read_onboarding,
                           .feedback_opt_in = read_feedback}));
}

void TestRowMapping::short_row_is_an_error() {
    QVERIFY_THROWS_EXCEPTION(ValueError, database::row_to_brain(Row{"b", "name"}));
}

QTEST_GUILESS_MAIN(TestRowMapping)
#include "test_row_mapping.moc"
