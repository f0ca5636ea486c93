#include "core/error.h"
#include "services/database/ai_response_repository.h"
#include "services/database/execution_step_repository.h"
#include "services/database/interaction_repository.h"
#include "services/database/tool_call_repository.h"
#include "support/temp_database.h"

#include <QTest>

#include <optional>
#include <vector>

using namespace quillora;
using database::AIResponseRepository;
using database::ExecutionStepRepository;
using database::InteractionRepository;
using database::Row;
using database::ToolCallRepository;
using database::Value;
using testing::TempDatabase;

Q_DECLARE_METATYPE(std::optional<std::vector<Json>>)
Q_DECLARE_METATYPE(Value)

namespace {

Timestamp minute(int m) { return make_timestamp(2024, 3, 1, 9, m, 0); }

const std::string E_ACUTE = "\xc3\xa9";  // é

Interaction question_asked(int m = 1) {
    return Interaction{.session_id = "s",
                       .brain_id = "b",
                       .question_id = "q",
                       .query_type = QueryType::PRESET,
                       .query_text = "Qu'est-ce que " + E_ACUTE + " ?",
                       .created_at = minute(m)};
}

}  // namespace

class TestAuditRepositories : public QObject {
    Q_OBJECT

private slots:
    void interaction_list_columns_are_null_only_for_none_data();
    void interaction_list_columns_are_null_only_for_none();
    void non_ascii_is_escaped_in_json_columns_and_raw_in_text_columns();
    void interaction_update_rewrites_only_its_five_columns();
    void rows_come_in_time_order_whatever_the_insertion_order();
    void response_round_trips_and_a_missing_one_is_none();
    void step_completion_sets_status_and_time_data();
    void step_completion_sets_status_and_time();
    void tool_call_stores_empty_arguments_and_nulls();
    void tool_call_with_null_arguments_fails_the_read_data();
    void tool_call_with_null_arguments_fails_the_read();
};

void TestAuditRepositories::interaction_list_columns_are_null_only_for_none_data() {
    QTest::addColumn<std::optional<std::vector<Json>>>("lists");
    QTest::addColumn<Value>("stored");
    using Lists = std::optional<std::vector<Json>>;
    QTest::newRow("none") << Lists() << Value();
    QTest::newRow("empty") << Lists(std::vector<Json>{}) << Value("[]");
    QTest::newRow("two maps") << Lists(std::vector<Json>{Json{{"type", "web_search"}}, Json{{"b", 1}, {"a", 2.5}}})
                              << Value("[{\"type\": \"web_search\"}, {\"b\": 1, \"a\": 2.5}]");
}

void TestAuditRepositories::interaction_list_columns_are_null_only_for_none() {
    QFETCH(std::optional<std::vector<Json>>, lists);
    QFETCH(Value, stored);
    TempDatabase temp;
    InteractionRepository interactions(temp.db());
    Interaction interaction = question_asked();
    interaction.tools = lists;
    interaction.messages = lists;
    QCOMPARE(interactions.create(interaction), interaction);

    const Row row = temp.row("SELECT * FROM interactions");
    QCOMPARE(row[6], Value("[]"));  // an empty transcript snapshot is never NULL
    QCOMPARE(row[7], Value("[]"));
    QCOMPARE(row[8], Value());
    QCOMPARE(row[9], stored);
    QCOMPARE(row[10], stored);
    QCOMPARE(interactions.get(interaction.id), std::optional(interaction));
    QCOMPARE(interactions.get("no-such-interaction"), std::optional<Interaction>());
}

void TestAuditRepositories::non_ascii_is_escaped_in_json_columns_and_raw_in_text_columns() {
    TempDatabase temp;
    InteractionRepository interactions(temp.db());
    AIResponseRepository responses(temp.db());
    ExecutionStepRepository steps(temp.db());
    ToolCallRepository tool_calls(temp.db());

    Interaction interaction = question_asked();
    interaction.transcript_snapshot = {"caf" + E_ACUTE};
    interaction.resources_used = {"r" + E_ACUTE};
    interaction.system_prompt = "Sois bref, " + E_ACUTE;
    interaction.tools = std::vector<Json>{Json{{"name", E_ACUTE}}};
    interaction.messages = std::vector<Json>{Json{{"role", "user"}, {"content", "😀"}}};
    interactions.create(interaction);
    const AIResponse response = responses.create(
        AIResponse{.interaction_id = interaction.id,
                   .text = "R" + E_ACUTE + "ponse",
                   .file_references = {FileReference{.resource_id = "r",
                                                     .filepath = "/docs/r" + E_ACUTE + "sum" + E_ACUTE + ".pdf",
                                                     .display_name = "r" + E_ACUTE + "sum" + E_ACUTE + ".pdf",
                                                     .relevance_score = 0.5,
                                                     .source_meta = Json{{"page", 2}}}}});
    const ExecutionStep step =
        steps.create(ExecutionStep{.interaction_id = interaction.id, .step_type = StepType::SEARCHING_FILES});
    steps.update_details(step.id, "{\"query\": \"" + E_ACUTE + "\"}");
    const ToolCallRecord call = tool_calls.create(ToolCallRecord{.interaction_id = interaction.id,
                                                                 .call_id = "call_1",
                                                                 .tool_name = "search_files",
                                                                 .arguments = Json{{"query", E_ACUTE}},
                                                                 .result = "trouv" + E_ACUTE,
                                                                 .duration_ms = 12});

    const Row stored = temp.row("SELECT * FROM interactions");
    QCOMPARE(stored[5], Value(interaction.query_text));
    QCOMPARE(stored[6], Value("[\"caf\\u00e9\"]"));
    QCOMPARE(stored[7], Value("[\"r\\u00e9\"]"));
    QCOMPARE(stored[8], Value("Sois bref, " + E_ACUTE));
    QCOMPARE(stored[9], Value("[{\"name\": \"\\u00e9\"}]"));
    QCOMPARE(stored[10], Value("[{\"role\": \"user\", \"content\": \"\\ud83d\\ude00\"}]"));
    QCOMPARE(temp.row("SELECT text, file_references_json FROM ai_responses"),
             (Row{"R" + E_ACUTE + "ponse",
                  "[{\"resource_id\": \"r\", \"filepath\": \"/docs/r\\u00e9sum\\u00e9.pdf\", \"display_name\": "
                  "\"r\\u00e9sum\\u00e9.pdf\", \"relevance_score\": 0.5, \"source_meta\": {\"page\": 2}}]"}));
    QCOMPARE(temp.value("SELECT details FROM execution_steps"), Value("{\"query\": \"" + E_ACUTE + "\"}"));
    QCOMPARE(temp.row("SELECT arguments_json, result FROM tool_calls"),
             (Row{"{\"query\": \"\\u00e9\"}", "trouv" + E_ACUTE}));

    // Everything reads back as it was given.
    QCOMPARE(interactions.get(interaction.id), std::optional(interaction));
    QCOMPARE(responses.get_by_interaction(interaction.id), std::optional(response));
    QCOMPARE(steps.get_by_interaction(interaction.id).front().details,
             std::optional<std::string>("{\"query\": \"" + E_ACUTE + "\"}"));
    QCOMPARE(tool_calls.get_by_interaction(interaction.id), std::vector<ToolCallRecord>{call});
}

void TestAuditRepositories::interaction_update_rewrites_only_its_five_columns() {
    TempDatabase temp;
    InteractionRepository interactions(temp.db());
    const Interaction stored = interactions.create(question_asked());

    Interaction changed = stored;
    changed.session_id = "other-session";
    changed.brain_id = "other-brain";
    changed.question_id = std::nullopt;
    changed.query_type = QueryType::FREEFORM;
    changed.query_text = "Something else";
    changed.created_at = minute(30);
    changed.transcript_snapshot = {"t1", "t2"};
    changed.resources_used = {"r1"};
    changed.system_prompt = "You are helpful.";
    changed.tools = std::vector<Json>{};
    changed.messages = std::vector<Json>{Json{{"role", "user"}}};
    QCOMPARE(interactions.update(changed), changed);

    Interaction expected = stored;
    expected.transcript_snapshot = changed.transcript_snapshot;
    expected.resources_used = changed.resources_used;
    expected.system_prompt = changed.system_prompt;
    expected.tools = changed.tools;
    expected.messages = changed.messages;
    QCOMPARE(interactions.get(stored.id), std::optional(expected));

    const Interaction unknown = question_asked();
    QCOMPARE(interactions.update(unknown), unknown);
    QCOMPARE(interactions.get(unknown.id), std::optional<Interaction>());
}

void TestAuditRepositories::rows_come_in_time_order_whatever_the_insertion_order() {
    TempDatabase temp;
    InteractionRepository interactions(temp.db());
    ExecutionStepRepository steps(temp.db());
    ToolCallRepository tool_calls(temp.db());
    const Interaction late = interactions.create(question_asked(5));
    const Interaction early = interactions.create(question_asked(1));
    interactions.create(Interaction{.session_id = "other", .brain_id = "b", .created_at = minute(3)});
    QCOMPARE(interactions.get_by_session("s"), (std::vector<Interaction>{early, late}));
    QVERIFY(interactions.get_by_session("no-such-session").empty());
    // The times alone, in the same order (ties included: same minute, stored in turn).
    const Interaction tie_first = interactions.create(question_asked(7));
    const Interaction tie_second = interactions.create(question_asked(7));
    std::vector<std::string> listed;
    for (const Interaction& interaction : interactions.get_by_session("s")) listed.push_back(interaction.id);
    std::vector<std::string> timed;
    for (const auto& [id, time] : interactions.get_times_by_session("s")) {
        timed.push_back(id);
        QCOMPARE(time, interactions.get(id)->created_at);
    }
    QCOMPARE(timed, listed);
    QCOMPARE(timed, (std::vector<std::string>{early.id, late.id, tie_first.id, tie_second.id}));
    QVERIFY(interactions.get_times_by_session("no-such-session").empty());

    const ExecutionStep second = steps.create(
        ExecutionStep{.interaction_id = early.id, .step_type = StepType::GENERATING, .started_at = minute(2)});
    const ExecutionStep first = steps.create(
        ExecutionStep{.interaction_id = early.id, .step_type = StepType::LISTENING, .started_at = minute(1)});
    steps.create(ExecutionStep{.interaction_id = late.id, .started_at = minute(0)});
    QCOMPARE(steps.get_by_interaction(early.id), (std::vector<ExecutionStep>{first, second}));
    QVERIFY(steps.get_by_interaction("none").empty());

    const ToolCallRecord later = tool_calls.create(
        ToolCallRecord{.interaction_id = early.id, .call_id = "c2", .tool_name = "read_file", .created_at = minute(4)});
    const ToolCallRecord sooner = tool_calls.create(ToolCallRecord{
        .interaction_id = early.id, .call_id = "c1", .tool_name = "search_files", .created_at = minute(3)});
    QCOMPARE(tool_calls.get_by_interaction(early.id), (std::vector<ToolCallRecord>{sooner, later}));
    QVERIFY(tool_calls.get_by_interaction(late.id).empty());
}

void TestAuditRepositories::response_round_trips_and_a_missing_one_is_none() {
    TempDatabase temp;
    AIResponseRepository responses(temp.db());
    QCOMPARE(responses.get_by_interaction("i"), std::optional<AIResponse>());

    const AIResponse response{.interaction_id = "i",
                              .text = "Answer",
                              .file_references = {},
                              .model_used = "gpt-4.1",
                              .tokens_input = 120,
                              .tokens_output = 30,
                              .latency_ms = 850,
                              .created_at = minute(1)};
    QCOMPARE(responses.create(response), response);
    QCOMPARE(temp.row("SELECT * FROM ai_responses"),
             (Row{response.id, "i", "Answer", "[]", "gpt-4.1", 120, 30, 850, "2024-03-01T09:01:00"}));
    QCOMPARE(responses.get_by_interaction("i"), std::optional(response));

    responses.update_text(response.id, "Better answer");
    responses.update_text("no-such-response", "ignored");
    QCOMPARE(responses.get_by_interaction("i")->text, std::string("Better answer"));

    // With two responses, one of them comes back.
    const AIResponse second = responses.create(AIResponse{.interaction_id = "i", .text = "Second"});
    const std::optional<AIResponse> one = responses.get_by_interaction("i");
    QVERIFY(one.has_value());
    QVERIFY(one->id == response.id || one->id == second.id);
}

void TestAuditRepositories::step_completion_sets_status_and_time_data() {
    QTest::addColumn<bool>("default_status");
    QTest::addColumn<StepStatus>("status");
    QTest::addColumn<QString>("stored");
    QTest::newRow("default") << true << StepStatus::COMPLETED << "completed";
    QTest::newRow("in progress") << false << StepStatus::IN_PROGRESS << "in_progress";
    QTest::newRow("failed") << false << StepStatus::FAILED << "failed";
}

void TestAuditRepositories::step_completion_sets_status_and_time() {
    QFETCH(bool, default_status);
    QFETCH(StepStatus, status);
    QFETCH(QString, stored);
    TempDatabase temp;
    ExecutionStepRepository steps(temp.db());
    const ExecutionStep step = steps.create(ExecutionStep{.interaction_id = "i", .step_type = StepType::READING_FILE});
    QCOMPARE(temp.row("SELECT step_type, status, details, completed_at FROM execution_steps"),
             (Row{"reading_file", "in_progress", nullptr, nullptr}));

    const Timestamp before = now();
    default_status ? steps.complete(step.id) : steps.complete(step.id, status);
    const ExecutionStep completed = steps.get_by_interaction("i").front();
    QCOMPARE(temp.value("SELECT status FROM execution_steps"), Value(stored.toStdString()));
    QCOMPARE(completed.status, status);
    QVERIFY(completed.completed_at.has_value() && *completed.completed_at >= before);

    QTest::qSleep(5);
    steps.complete(step.id, status);
    QVERIFY(*steps.get_by_interaction("i").front().completed_at > *completed.completed_at);
    steps.complete("no-such-step");
    steps.update_details("no-such-step", "{}");
    QCOMPARE(temp.value("SELECT COUNT(*) FROM execution_steps"), Value(1));
}

void TestAuditRepositories::tool_call_stores_empty_arguments_and_nulls() {
    TempDatabase temp;
    ToolCallRepository tool_calls(temp.db());
    const ToolCallRecord call{
        .interaction_id = "i", .call_id = "call_1", .tool_name = "read_file", .created_at = minute(1)};
    QCOMPARE(tool_calls.create(call), call);
    QCOMPARE(temp.row("SELECT * FROM tool_calls"),
             (Row{call.id, "i", "call_1", "read_file", "{}", nullptr, nullptr, "2024-03-01T09:01:00"}));
    QCOMPARE(tool_calls.get_by_interaction("i"), std::vector<ToolCallRecord>{call});
}

void TestAuditRepositories::tool_call_with_null_arguments_fails_the_read_data() {
    QTest::addColumn<Value>("arguments");
    QTest::newRow("NULL") << Value();
    QTest::newRow("empty text") << Value("");
    QTest::newRow("not JSON") << Value("{query");
}

void TestAuditRepositories::tool_call_with_null_arguments_fails_the_read() {
    QFETCH(Value, arguments);
    TempDatabase temp;
    ToolCallRepository tool_calls(temp.db());
    tool_calls.create(ToolCallRecord{.interaction_id = "i", .call_id = "good", .tool_name = "read_file"});
    temp.rows(
        "INSERT INTO tool_calls (id, interaction_id, call_id, tool_name, arguments_json, created_at) "
        "VALUES ('bad', 'i', 'c', 'search_files', ?, '2024-01-01T00:00:00')",
        {arguments});
    // One row that fails to decode fails the whole list.
    QVERIFY_THROWS_EXCEPTION(ValueError, tool_calls.get_by_interaction("i"));
}

QTEST_GUILESS_MAIN(TestAuditRepositories)
#include "test_audit_repositories.moc"
