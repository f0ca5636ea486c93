#include "ui/widgets/audit_card.h"

#include "core/json.h"
#include "services/question/tools.h"
#include "ui/styles/audit_style.h"
#include "ui/widgets/audit_rows.h"

#include <QLabel>
#include <QtTest>

#include <string>

using quillora::AIResponse;
using quillora::AuditInteractionGroup;
using quillora::AuditStepItem;
using quillora::AuditToolCallItem;
using quillora::CollapsibleSection;
using quillora::ExecutionStep;
using quillora::Interaction;
using quillora::Json;
using quillora::make_timestamp;
using quillora::StepStatus;
using quillora::StepType;
using quillora::ToolCallRecord;
namespace json = quillora::json;
namespace names = quillora::audit_names;

Q_DECLARE_METATYPE(std::string)

namespace {

QStringList texts(const QWidget& widget) {
    QStringList shown;
    for (const QLabel* label : widget.findChildren<QLabel*>()) shown << label->text();
    return shown;
}

QStringList texts_named(const QWidget& widget, const char* name) {
    QStringList shown;
    for (const QLabel* label : widget.findChildren<QLabel*>(QLatin1String(name))) shown << label->text();
    return shown;
}

CollapsibleSection* section_titled(const QWidget& widget, const QString& title) {
    for (CollapsibleSection* section : widget.findChildren<CollapsibleSection*>()) {
        if (section->title() == title) return section;
    }
    return nullptr;
}

QStringList section_titles(const QWidget& widget) {
    QStringList titles;
    for (const CollapsibleSection* section : widget.findChildren<CollapsibleSection*>()) titles << section->title();
    return titles;
}

void open(CollapsibleSection* section) {
    QVERIFY(section);
    QTest::mousePress(section->findChild<QLabel*>(QLatin1String(names::SECTION_TITLE)), Qt::LeftButton);
    QVERIFY(section->is_open());
}

Json parsed(const char* text) { return json::loads(text); }

// The JSON text of a map of one text member, or of a message.
std::string map_text(const char* key, const std::string& value) {
    Json map = Json::object();
    map[key] = value;
    return json::dumps(map);
}
std::string message_text(const std::string& content) {
    Json map = Json::object();
    map["role"] = "user";
    map["content"] = content;
    return json::dumps(map);
}

Interaction minimal_interaction() {
    return Interaction{.query_text = "What changed?", .created_at = make_timestamp(2025, 3, 5, 14, 7, 9)};
}

std::string repeated(const std::string& piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

ToolCallRecord search_call(std::optional<std::string> result) {
    return ToolCallRecord{.tool_name = "search_files",
                          .arguments = parsed(R"({"query": "budget"})"),
                          .result = std::move(result),
                          .duration_ms = 120};
}

// The entry frames of a tool call's opened results section: each frame's texts.
std::vector<QStringList> result_entries(AuditToolCallItem& row) {
    CollapsibleSection* section = row.findChild<CollapsibleSection*>();
    if (!section) return {};
    if (!section->is_open())
        QTest::mousePress(section->findChild<QLabel*>(QLatin1String(names::SECTION_TITLE)), Qt::LeftButton);
    std::vector<QStringList> entries;
    for (const QFrame* frame : section->findChildren<QFrame*>(QLatin1String(names::RESULT)))
        entries.push_back(texts(*frame));
    return entries;
}

}  // namespace

class TestAuditCard : public QObject {
    Q_OBJECT

private slots:
    // ---- the card

    void a_minimal_interaction_shows_its_question_and_time_only() {
        Interaction interaction = minimal_interaction();
        interaction.system_prompt = "";
        AuditInteractionGroup card(interaction, {}, std::nullopt, {});
        QCOMPARE(texts(card), (QStringList{"What changed?", "14:07:09"}));
        QCOMPARE(card.objectName(), QString::fromLatin1(names::CARD));
        QVERIFY(card.findChildren<CollapsibleSection*>().isEmpty());
    }

    void stored_text_is_shown_as_plain_text() {
        Interaction interaction = minimal_interaction();
        interaction.query_text = "<img src=x> <b>bold</b> &lt;";
        interaction.system_prompt = "<h1>Prompt</h1>";
        interaction.messages = std::vector<Json>{parsed(R"({"role": "<i>user</i>", "content": "<a href=x>link</a>"})")};
        AuditInteractionGroup card(interaction, {}, AIResponse{.model_used = "<u>model</u>"},
                                   {ToolCallRecord{.tool_name = "<b>tool</b>", .result = "<p>text</p>"}});
        for (CollapsibleSection* section : card.findChildren<CollapsibleSection*>()) open(section);
        for (const QLabel* label : card.findChildren<QLabel*>()) QCOMPARE(label->textFormat(), Qt::PlainText);
        QVERIFY(texts(card).contains("<img src=x> <b>bold</b> &lt;"));
        QVERIFY(texts(card).contains("<h1>Prompt</h1>"));
        QVERIFY(texts(card).contains("<a href=x>link</a>"));
    }

    void each_part_sent_to_the_model_has_a_closed_section_with_its_count() {
        Interaction interaction = minimal_interaction();
        interaction.system_prompt = "You are helpful.";
        interaction.tools = std::vector<Json>{quillora::web_search_tool(), quillora::code_interpreter_tool(),
                                              quillora::SEARCH_FILES_SCHEMA, quillora::READ_FILE_SCHEMA};
        interaction.messages = std::vector<Json>{parsed(R"({"role": "user", "content": "transcript"})"),
                                                 parsed(R"({"role": "user", "content": "What changed?"})")};
        AuditInteractionGroup card(interaction, {}, std::nullopt, {});
        QCOMPARE(section_titles(card), (QStringList{"System Prompt", "Tools (4)", "Messages (2)"}));
        for (const CollapsibleSection* section : card.findChildren<CollapsibleSection*>()) QVERIFY(!section->is_open());
    }

    void a_long_system_prompt_is_shown_whole_and_selectable() {
        Interaction interaction = minimal_interaction();
        interaction.system_prompt = repeated("Answer briefly and cite your files. ", 200);  // 7,200 characters
        AuditInteractionGroup card(interaction, {}, std::nullopt, {});
        open(section_titled(card, "System Prompt"));
        QLabel* prompt = card.findChild<QLabel*>(QLatin1String(names::SYSTEM_PROMPT));
        QVERIFY(prompt);
        QCOMPARE(prompt->text(), QString::fromStdString(*interaction.system_prompt));
        QCOMPARE(prompt->textInteractionFlags(), Qt::TextInteractionFlags(Qt::TextSelectableByMouse));
        QVERIFY(prompt->wordWrap());
    }

    void tool_definitions_read_their_name_and_description_data() {
        QTest::addColumn<std::string>("tool");
        QTest::addColumn<QString>("shown");
        QTest::newRow("name and description")
            << std::string(R"({"name": "search_files", "description": "Search."})") << "search_files: Search.";
        QTest::newRow("empty description") << std::string(R"({"name": "read_file", "description": ""})") << "read_file";
        QTest::newRow("null description")
            << std::string(R"({"name": "read_file", "description": null})") << "read_file";
        QTest::newRow("nested function")
            << std::string(R"({"type": "function", "function": {"name": "lookup", "description": "Looks up."}})")
            << "lookup: Looks up.";
        QTest::newRow("a present name wins, even empty")
            << std::string(R"({"name": "", "function": {"name": "nested"}})") << "";
        QTest::newRow("hosted web search") << std::string(R"({"type": "web_search"})") << "web_search";
        QTest::newRow("hosted code interpreter")
            << std::string(R"({"type": "code_interpreter", "container": {"type": "auto"}})") << "code_interpreter";
        QTest::newRow("nothing to name it by") << std::string(R"({"strict": true})") << "";
        QTest::newRow("not a map") << std::string(R"("search_files")") << "\"search_files\"";
        QTest::newRow("a name that is no text") << std::string(R"({"name": 7})") << "7";
    }

    void tool_definitions_read_their_name_and_description() {
        QFETCH(std::string, tool);
        QFETCH(QString, shown);
        QCOMPARE(AuditInteractionGroup::tool_text(parsed(tool.c_str())), shown);

        Interaction interaction = minimal_interaction();
        interaction.tools = std::vector<Json>{parsed(tool.c_str())};
        AuditInteractionGroup card(interaction, {}, std::nullopt, {});
        open(section_titled(card, "Tools (1)"));
        QCOMPARE(texts_named(card, names::TOOL_ENTRY), QStringList{shown});
    }

    void messages_show_their_role_and_cut_content_data() {
        QTest::addColumn<std::string>("message");
        QTest::addColumn<QString>("role");
        QTest::addColumn<QString>("content");
        const std::string a300 = std::string(300, 'a');
        QTest::newRow("300 characters are shown whole") << message_text(a300) << "user" << QString::fromStdString(a300);
        QTest::newRow("301 characters are cut to 300")
            << message_text(a300 + "b") << "user" << QString::fromStdString(a300) + "...";
        // 299 letters, then an emoji as the 300th character: kept whole, not split.
        QTest::newRow("an emoji at the cut") << message_text(std::string(299, 'a') + "\xF0\x9F\x98\x80tail") << "user"
                                             << QString::fromStdString(std::string(299, 'a') + "\xF0\x9F\x98\x80...");
        QTest::newRow("an emoji just past the cut")
            << message_text(a300 + "\xF0\x9F\x98\x80") << "user" << QString::fromStdString(a300) + "...";
        QTest::newRow("a list of parts as JSON text")
            << std::string(
                   R"({"role": "user", "content": [{"type": "input_text", "text": "caf\u00e9"}, {"type": "input_image"}]})")
            << "user"
            << R"([{"type": "input_text", "text": "caf\u00e9"}, {"type": "input_image"}])";
        QTest::newRow("no role") << std::string(R"({"content": "hi"})") << "unknown"
                                 << "hi";
        QTest::newRow("no content") << std::string(R"({"role": "assistant"})") << "assistant"
                                    << "";
        QTest::newRow("not a map") << std::string(R"([1, 2])") << "unknown"
                                   << "[1, 2]";
    }

    void messages_show_their_role_and_cut_content() {
        QFETCH(std::string, message);
        QFETCH(QString, role);
        QFETCH(QString, content);
        Interaction interaction = minimal_interaction();
        interaction.messages = std::vector<Json>{parsed(message.c_str())};
        AuditInteractionGroup card(interaction, {}, std::nullopt, {});
        open(section_titled(card, "Messages (1)"));
        QCOMPARE(texts_named(card, names::MESSAGE_ROLE), QStringList{role});
        QCOMPARE(texts_named(card, names::MESSAGE_CONTENT), QStringList{content});
        QCOMPARE(card.findChildren<QFrame*>(QLatin1String(names::MESSAGE)).size(), 1);
    }

    void the_answer_line_names_the_model_and_latency_data() {
        QTest::addColumn<std::string>("model");
        QTest::addColumn<qint64>("latency");
        QTest::addColumn<QString>("line");
        QTest::newRow("a usual answer") << std::string("gpt-5-chat-latest") << qint64(3100)
                                        << QString::fromUtf8("gpt-5-chat-latest \u00b7 3100ms");
        QTest::newRow("no latency") << std::string("gpt-5-chat-latest") << qint64(0)
                                    << QString::fromUtf8("gpt-5-chat-latest \u00b7 0ms");
        QTest::newRow("no model") << std::string() << qint64(12) << QString::fromUtf8(" \u00b7 12ms");
    }

    void the_answer_line_names_the_model_and_latency() {
        QFETCH(std::string, model);
        QFETCH(qint64, latency);
        QFETCH(QString, line);
        AuditInteractionGroup card(minimal_interaction(), {}, AIResponse{.model_used = model, .latency_ms = latency},
                                   {});
        QCOMPARE(texts_named(card, names::ANSWER_LINE), QStringList{line});
        QFrame* divider = card.findChild<QFrame*>(QLatin1String(names::ANSWER_DIVIDER));
        QVERIFY(divider);
        QCOMPARE(divider->maximumHeight(), 1);
    }

    void without_a_response_there_is_no_answer_line() {
        AuditInteractionGroup card(minimal_interaction(), {}, std::nullopt, {});
        QVERIFY(!card.findChild<QFrame*>(QLatin1String(names::ANSWER_DIVIDER)));
        QVERIFY(texts_named(card, names::ANSWER_LINE).isEmpty());
    }

    void all_steps_come_before_all_tool_calls() {
        const auto started = make_timestamp(2025, 3, 5, 14, 0, 0);
        ToolCallRecord early_call = search_call("[]");
        early_call.created_at = started - std::chrono::seconds(5);  // recorded before any step
        const std::vector<ExecutionStep> steps{
            ExecutionStep{.step_type = StepType::LISTENING, .started_at = started},
            ExecutionStep{.step_type = StepType::GENERATING, .started_at = started + std::chrono::seconds(1)}};
        AuditInteractionGroup card(minimal_interaction(), steps, AIResponse{}, {early_call});

        QStringList order;
        for (QObject* child : card.children()) {
            if (qobject_cast<AuditStepItem*>(child)) order << "step";
            if (qobject_cast<AuditToolCallItem*>(child)) order << "tool call";
        }
        QCOMPARE(order, (QStringList{"step", "step", "tool call"}));
    }

    // ---- the tool-call row

    void a_tool_call_shows_its_name_duration_and_query() {
        AuditToolCallItem row(search_call("[]"));
        QCOMPARE(texts_named(row, names::TOOL_NAME), QStringList{"search_files"});
        QCOMPARE(texts_named(row, names::TOOL_DURATION), QStringList{"120ms"});
        QCOMPARE(texts_named(row, names::TOOL_QUERY), QStringList{"Query: \"budget\""});
        QVERIFY(row.findChild<QLabel*>(QLatin1String(names::DOT_TOOL)));
    }

    void a_call_without_a_query_has_no_query_line_data() {
        QTest::addColumn<std::string>("arguments");
        QTest::newRow("a file read") << std::string(R"({"path": "/home/user/notes.md"})");
        QTest::newRow("an empty query") << std::string(R"({"query": ""})");
        QTest::newRow("a null query") << std::string(R"({"query": null})");
        QTest::newRow("arguments that are no map") << std::string(R"(["budget"])");
    }

    void a_call_without_a_query_has_no_query_line() {
        QFETCH(std::string, arguments);
        AuditToolCallItem row(ToolCallRecord{
            .tool_name = "read_file", .arguments = parsed(arguments.c_str()), .result = "text", .duration_ms = 3});
        QVERIFY(texts_named(row, names::TOOL_QUERY).isEmpty());
    }

    void an_empty_result_list_gives_an_empty_section_of_zero() {
        AuditToolCallItem row(search_call("[]"));
        QCOMPARE(section_titles(row), QStringList{"Results (0)"});
        QVERIFY(result_entries(row).empty());
    }

    void a_search_result_lists_source_score_and_cut_text_data() {
        QTest::addColumn<std::string>("entry");
        QTest::addColumn<QStringList>("shown");
        const std::string t200(200, 't');
        QTest::newRow("as the file search stores it: the score is under relevance")
            << std::string(
                   R"({"source": "Research", "filepath": "/r/a.md", "text": "hit", "relevance": 0.91, "location": {}})")
            << QStringList{"/r/a.md", "hit"};
        QTest::newRow("a fractional score with two decimals")
            << std::string(R"({"filepath": "/r/a.md", "relevance_score": 0.8765, "text": "hit"})")
            << QStringList{QString::fromUtf8("/r/a.md \u00b7 score: 0.88"), "hit"};
        QTest::newRow("a float that is whole") << std::string(R"({"score": 1.0})") << QStringList{"score: 1.00"};
        QTest::newRow("an integer score as it is") << std::string(R"({"score": 1})") << QStringList{"score: 1"};
        QTest::newRow("a score in text") << std::string(R"({"score": "high"})") << QStringList{"score: high"};
        QTest::newRow("a zero score is left out")
            << std::string(R"({"filepath": "/r/a.md", "score": 0})") << QStringList{"/r/a.md"};
        QTest::newRow("a zero float score is left out")
            << std::string(R"({"filepath": "/r/a.md", "relevance_score": 0.0})") << QStringList{"/r/a.md"};
        QTest::newRow("a present file path wins, even empty")
            << std::string(R"({"filepath": "", "source": "Research", "text": "hit"})") << QStringList{"hit"};
        QTest::newRow("the source when there is no file path")
            << std::string(R"({"source": "Research"})") << QStringList{"Research"};
        QTest::newRow("content when there is no text")
            << std::string(R"({"content": "from content"})") << QStringList{"from content"};
        QTest::newRow("200 characters whole") << map_text("text", t200) << QStringList{QString::fromStdString(t200)};
        QTest::newRow("201 characters cut")
            << map_text("text", t200 + "u") << QStringList{QString::fromStdString(t200) + "..."};
        QTest::newRow("an emoji at the cut")
            << map_text("text", std::string(199, 't') + "\xF0\x9F\x8E\x89more")
            << QStringList{QString::fromStdString(std::string(199, 't') + "\xF0\x9F\x8E\x89...")};
        QTest::newRow("nothing to show") << std::string(R"({"relevance": 0.5})") << QStringList{};
        QTest::newRow("an entry that is no map") << std::string(R"(["a", 1])") << QStringList{R"(["a", 1])"};
    }

    void a_search_result_lists_source_score_and_cut_text() {
        QFETCH(std::string, entry);
        QFETCH(QStringList, shown);
        AuditToolCallItem row(search_call("[" + entry + "]"));
        QCOMPARE(section_titles(row), QStringList{"Results (1)"});
        const std::vector<QStringList> entries = result_entries(row);
        QCOMPARE(entries.size(), std::size_t{1});
        QCOMPARE(entries.front(), shown);
    }

    void results_keep_their_stored_order() {
        AuditToolCallItem row(search_call(R"([{"text": "first"}, {"text": "second"}, {"text": "third"}])"));
        QCOMPARE(section_titles(row), QStringList{"Results (3)"});
        const std::vector<QStringList> entries = result_entries(row);
        QCOMPARE(entries, (std::vector<QStringList>{{"first"}, {"second"}, {"third"}}));
    }

    void a_result_that_is_not_a_json_list_is_shown_as_text_data() {
        QTest::addColumn<std::string>("result");
        QTest::addColumn<QString>("shown");
        QTest::newRow("a file's own text")
            << std::string("# Notes\n\nThe budget grew.") << "# Notes\n\nThe budget grew.";
        QTest::newRow("a long file is cut") << std::string(5000, 'x') << QString(200, 'x') + "...";
        QTest::newRow("JSON of a map") << std::string(R"({"error": "no index"})") << R"({"error": "no index"})";
        QTest::newRow("an error from the pipeline")
            << std::string("Error: the tool lookup is not available") << "Error: the tool lookup is not available";
        QTest::newRow("markup stays text") << std::string("<script>alert(1)</script>") << "<script>alert(1)</script>";
    }

    void a_result_that_is_not_a_json_list_is_shown_as_text() {
        QFETCH(std::string, result);
        QFETCH(QString, shown);
        AuditToolCallItem row(ToolCallRecord{
            .tool_name = "read_file", .arguments = parsed(R"({"path": "/n.md"})"), .result = result, .duration_ms = 4});
        QCOMPARE(section_titles(row), QStringList{"Result"});
        const std::vector<QStringList> entries = result_entries(row);
        QCOMPARE(entries.size(), std::size_t{1});
        QCOMPARE(entries.front(), QStringList{shown});
        QCOMPARE(row.findChild<QLabel*>(QLatin1String(names::RESULT_TEXT))->textFormat(), Qt::PlainText);
    }

    void a_call_without_result_or_duration_still_shows_its_name() {
        AuditToolCallItem row(ToolCallRecord{.tool_name = "search_files", .arguments = parsed(R"({"query": "q"})")});
        QCOMPARE(texts_named(row, names::TOOL_NAME), QStringList{"search_files"});
        QVERIFY(texts_named(row, names::TOOL_DURATION).isEmpty());
        QVERIFY(row.findChildren<CollapsibleSection*>().isEmpty());
    }
};

QTEST_MAIN(TestAuditCard)
#include "test_audit_card.moc"
