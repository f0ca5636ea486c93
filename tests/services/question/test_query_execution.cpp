#include "services/question/query_execution.h"

#include "core/time.h"
#include "services/database/rag_service.h"
#include "services/database/resource_repository.h"
#include "services/database/row_mapping.h"
#include "services/embeddings/embedder.h"
#include "services/question/prompt.h"
#include "support/embedding_model.h"
#include "support/http_test_server.h"
#include "support/responses_stream.h"
#include "support/temp_database.h"
#include "support/test_files.h"

#include <QBuffer>
#include <QImage>
#include <QtTest>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
namespace rs = quillora::testing::responses;
using quillora::AIResponse;
using quillora::Brain;
using quillora::ConversationContext;
using quillora::Embedder;
using quillora::ExecutionCallbacks;
using quillora::ExecutionStep;
using quillora::FileReference;
using quillora::Interaction;
using quillora::Json;
using quillora::KeychainStore;
using quillora::QueryContext;
using quillora::QueryExecutionService;
using quillora::Resource;
using quillora::ResourceType;
using quillora::SpeakerType;
using quillora::StepStatus;
using quillora::StepType;
using quillora::ToolCallDetail;
using quillora::ToolCallRecord;
using quillora::TranscriptEntry;
using quillora::database::Operation;
using quillora::testing::HttpTestServer;
using quillora::testing::ScriptedResponse;
using quillora::testing::TempDatabase;

using quillora::testing::write_file;

namespace {

// Every callback of a question as one line, in call order.
struct Recorder {
    std::vector<std::string> events;
    std::vector<ExecutionStep> steps;
    std::vector<ToolCallDetail> cards;
    std::vector<AIResponse> completions;

    ExecutionCallbacks callbacks() {
        return ExecutionCallbacks{
            .on_step =
                [this](const ExecutionStep& step) {
                    steps.push_back(step);
                    events.push_back(step.status == StepStatus::COMPLETED
                                         ? "completed"
                                         : "started " + std::string(quillora::to_text(step.step_type)));
                },
            .on_delta = [this](const std::string& text) { events.push_back("delta " + text); },
            .on_complete =
                [this](const AIResponse& response) {
                    completions.push_back(response);
                    events.push_back("complete");
                },
            .on_tool_call =
                [this](const ToolCallDetail& detail) {
                    cards.push_back(detail);
                    events.push_back("tool " + detail.summary);
                },
        };
    }
};

Json body_of(const quillora::testing::RecordedRequest& request) { return quillora::json::loads(request.body); }

std::vector<std::string> texts(std::initializer_list<const char*> items) {
    return std::vector<std::string>(items.begin(), items.end());
}

}  // namespace

class TestQueryExecution : public QObject {
    Q_OBJECT

    std::unique_ptr<TempDatabase> temp_;
    std::unique_ptr<HttpTestServer> server_;
    std::unique_ptr<Embedder> embedder_;
    KeychainStore store_;
    fs::path files_;
    int resource_clock_ = 0;

    quillora::database::Database& db() { return temp_->db(); }

    // Links a resource to the brain; later ones are newer.
    Resource add_resource(const Brain& brain, ResourceType type, const std::string& name, const fs::path& path) {
        quillora::database::ResourceRepository repository(db());
        const Resource resource =
            repository.create(Resource{.resource_type = type,
                                       .name = name,
                                       .path = path.string(),
                                       .created_at = quillora::make_timestamp(2026, 1, 1, 0, 0, ++resource_clock_)});
        repository.link_to_brain(resource.id, brain.id);
        return resource;
    }

    // Indexes one file of a folder as one segment, embedded as a document.
    void add_chunk(const Resource& folder, const std::string& filepath, const std::string& text, const Json& meta) {
        quillora::database::RAGService(db()).index_text_with_meta(
            folder.id, filepath, {quillora::TextSegment{.text = text, .meta = meta}},
            [this](const std::string& chunk) { return embedder_->embed(chunk, false); });
    }

    QueryExecutionService service() {
        return QueryExecutionService(db(), embedder_.get(), store_, server_->url("/v1"));
    }

    template <class T>
    std::vector<T> rows(const std::string& sql, const std::string& id, T (*decode)(const quillora::database::Row&)) {
        return temp_->conn().run([&](Operation& op) {
            std::vector<T> decoded;
            for (const auto& row : op.execute(sql, {id}).fetch_all()) decoded.push_back(decode(row));
            return decoded;
        });
    }
    Interaction interaction_row(const std::string& id) {
        auto found = rows("SELECT * FROM interactions WHERE id = ?", id, quillora::database::row_to_interaction);
        return found.at(0);
    }
    std::vector<ExecutionStep> step_rows(const std::string& interaction_id) {
        return rows("SELECT * FROM execution_steps WHERE interaction_id = ? ORDER BY rowid", interaction_id,
                    quillora::database::row_to_step);
    }
    std::vector<ToolCallRecord> tool_call_rows(const std::string& interaction_id) {
        return rows("SELECT * FROM tool_calls WHERE interaction_id = ? ORDER BY rowid", interaction_id,
                    quillora::database::row_to_record);
    }
    std::vector<AIResponse> response_rows(const std::string& interaction_id) {
        return rows("SELECT * FROM ai_responses WHERE interaction_id = ?", interaction_id,
                    quillora::database::row_to_response);
    }
    std::string only_interaction_id() {
        return temp_->conn().run([](Operation& op) {
            auto all = op.execute("SELECT id FROM interactions").fetch_all();
            if (all.size() != 1) throw quillora::Error("expected one interaction");
            return all[0][0].as_text();
        });
    }

private slots:
    void initTestCase() {
        QVERIFY2(qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"),
                 "run through scripts/test, which starts the Secret Service");
        store_.set(quillora::OPENAI_API_KEY, "sk-question-test");
    }

    void init() {
        temp_ = std::make_unique<TempDatabase>();
        server_ = std::make_unique<HttpTestServer>();
        quillora::testing::install_embedding_model(Embedder::get_model_dir());
        embedder_ = std::make_unique<Embedder>();
        files_ = temp_->home().path() / "files";
        fs::create_directories(files_);
    }

    void cleanup() {
        embedder_.reset();
        server_.reset();
        temp_.reset();
    }

    void one_round_without_tools() {
        const Brain brain{.name = "Coach"};
        server_->add(rs::event_stream(rs::text_round({"Hel", "lo"}, 11, 5)));
        const TranscriptEntry line{.speaker = SpeakerType::OTHER, .text = "How much?"};
        const QueryContext ctx{
            .session_id = "session-1", .brain = brain, .query_text = "Answer it", .transcript = {line}};
        Recorder recorder;
        const AIResponse answer = service().execute(ctx, recorder.callbacks());

        QCOMPARE(recorder.events, texts({"started listening", "completed", "started generating", "delta Hel",
                                         "delta lo", "completed", "complete"}));
        QCOMPARE(server_->requests().size(), std::size_t(1));
        const Json body = body_of(server_->requests()[0]);
        QCOMPARE(quillora::json::dumps(body["input"]),
                 std::string(R"([{"role": "user", "content": "[Live Transcript]\nThem: How much?"}, )"
                             R"({"role": "user", "content": "Answer it"}])"));
        QCOMPARE(body["tools"].size(), std::size_t(2));
        QCOMPARE(body["model"].get<std::string>(), std::string("gpt-5-chat-latest"));
        const std::string prompt = quillora::SystemPromptBuilder()
                                       .identity(brain)
                                       .template_context(brain)
                                       .transcript_note()
                                       .capabilities({}, false)
                                       .rules()
                                       .build();
        QCOMPARE(body["instructions"].get<std::string>(), prompt);
        QCOMPARE(server_->requests()[0].header("Authorization").value_or(""), std::string("Bearer sk-question-test"));

        QCOMPARE(answer.text, std::string("Hello"));
        QCOMPARE(answer.tokens_input, std::int64_t(11));
        QCOMPARE(answer.tokens_output, std::int64_t(5));
        QCOMPARE(answer.model_used, std::string("gpt-5-chat-latest"));
        QVERIFY(answer.file_references.empty());
        QCOMPARE(recorder.completions, std::vector<AIResponse>{answer});

        const Interaction stored = interaction_row(answer.interaction_id);
        QCOMPARE(stored.session_id, std::string("session-1"));
        QCOMPARE(stored.brain_id, brain.id);
        QCOMPARE(stored.query_text, std::string("Answer it"));
        QCOMPARE(stored.transcript_snapshot, std::vector<std::string>{line.id});
        QCOMPARE(stored.system_prompt, std::optional<std::string>(prompt));
        QCOMPARE(stored.tools->size(), std::size_t(2));
        QCOMPARE(quillora::json::dumps(Json(*stored.messages)), quillora::json::dumps(body["input"]));
        const auto steps = step_rows(answer.interaction_id);
        QCOMPARE(steps.size(), std::size_t(2));
        QCOMPARE(steps[0].step_type, StepType::LISTENING);
        QCOMPARE(steps[1].step_type, StepType::GENERATING);
        for (const auto& step : steps) {
            QCOMPARE(step.status, StepStatus::COMPLETED);
            QVERIFY(step.completed_at);
        }
        QCOMPARE(response_rows(answer.interaction_id), std::vector<AIResponse>{answer});
    }

    void a_tool_round_sends_its_items_and_outputs_in_round_two() {
        const Brain brain{.name = "Finance"};
        const fs::path folder_path = files_ / "reports";
        write_file(folder_path / "budget.md", "The budget is 40k.");
        write_file(folder_path / "plan.txt", "Plan text");
        const Resource folder = add_resource(brain, ResourceType::FOLDER, "Reports", folder_path);
        add_chunk(folder, (folder_path / "budget.md").string(), "The budget is 40k.", Json{{"type", "text"}});

        const auto round1 = rs::tool_round({{"call_a", "search_files", R"({"query": "budget"})"},
                                            {"call_b", "read_file", R"({"path": "Reports/plan.txt"})"}},
                                           "Looking", 100, 7);
        server_->add(rs::event_stream(round1));
        server_->add(rs::event_stream(rs::text_round({"40k"}, 200, 9)));
        Recorder recorder;
        const AIResponse answer = service().execute(
            QueryContext{.session_id = "s", .brain = brain, .query_text = "Budget?"}, recorder.callbacks());

        QCOMPARE(
            recorder.events,
            texts({"started listening", "completed", "started generating", "delta Looking", "completed",
                   "started searching_files", "completed", "tool Searched: \"budget\"", "started reading_file",
                   "completed", "tool Read: plan.txt", "started generating", "delta 40k", "completed", "complete"}));
        QCOMPARE(server_->requests().size(), std::size_t(2));
        const Json first = body_of(server_->requests()[0]);
        const Json second = body_of(server_->requests()[1]);
        QCOMPARE(first["tools"].size(), std::size_t(4));
        QCOMPARE(first["input"].size(), std::size_t(1));

        // Round 2: the question's messages, round 1's output items, then one output per call.
        const Json input = second["input"];
        const auto items = rs::finished_items(round1);
        QCOMPARE(input.size(), 1 + items.size() + 2);
        QCOMPARE(input[0], first["input"][0]);
        for (std::size_t i = 0; i < items.size(); ++i) QCOMPARE(input[1 + i], items[i]);
        const Json search_output = input[1 + items.size()];
        const Json read_output = input[2 + items.size()];
        QCOMPARE(quillora::json::dumps(read_output),
                 std::string(R"({"type": "function_call_output", "call_id": "call_b", "output": "Plan text"})"));
        QCOMPARE(search_output["call_id"].get<std::string>(), std::string("call_a"));
        const Json hits = quillora::json::loads(search_output["output"].get<std::string>());
        QCOMPARE(hits.size(), std::size_t(1));
        QCOMPARE(hits[0]["source"].get<std::string>(), std::string("Reports"));
        QCOMPARE(hits[0]["text"].get<std::string>(), std::string("The budget is 40k."));
        QCOMPARE(quillora::json::dumps(hits[0]["location"]), std::string(R"({"type": "text"})"));

        // Sources cited in round 2 include the hit's file, first among the folder's names.
        QVERIFY(second["instructions"].get<std::string>().find("Available sources: budget.md, plan.txt") !=
                std::string::npos);
        QVERIFY(second["instructions"].get<std::string>().find("Available files:\nReports/\n  budget.md\n  plan.txt") !=
                std::string::npos);

        QCOMPARE(answer.text, std::string("40k"));
        QCOMPARE(answer.tokens_input, std::int64_t(300));
        QCOMPARE(answer.tokens_output, std::int64_t(16));
        QCOMPARE(answer.file_references.size(), std::size_t(2));
        QCOMPARE(answer.file_references[0].resource_id, folder.id);
        QCOMPARE(answer.file_references[0].display_name, std::string("budget.md"));
        QCOMPARE(answer.file_references[1], (FileReference{.filepath = fs::canonical(folder_path / "plan.txt").string(),
                                                           .display_name = "plan.txt"}));

        QCOMPARE(recorder.cards.size(), std::size_t(2));
        QCOMPARE(recorder.cards[0].details.size(), std::size_t(3));
        QCOMPARE(recorder.cards[0].details[0], (std::pair<std::string, std::string>{"Found in", "budget.md"}));
        QVERIFY(
            QString::fromStdString(recorder.cards[1].details.back().first).contains(QRegularExpression("^\\d+ms$")));
        QCOMPARE(recorder.cards[1].details.back().second, std::string());

        const auto steps = step_rows(answer.interaction_id);
        QCOMPARE(steps.size(), std::size_t(5));
        QCOMPARE(steps[2].step_type, StepType::SEARCHING_FILES);
        QCOMPARE(steps[2].details,
                 std::optional<std::string>(R"({"query": "budget", "matched_files": ["budget.md"]})"));
        QCOMPARE(steps[3].details, std::optional<std::string>(R"({"query": "", "matched_files": ["plan.txt"]})"));
        const auto calls = tool_call_rows(answer.interaction_id);
        QCOMPARE(calls.size(), std::size_t(2));
        QCOMPARE(calls[0].call_id, std::string("call_a"));
        QCOMPARE(calls[0].tool_name, std::string("search_files"));
        QCOMPARE(quillora::json::dumps(calls[0].arguments), std::string(R"({"query": "budget"})"));
        QCOMPARE(calls[0].result, std::optional<std::string>(search_output["output"].get<std::string>()));
        QCOMPARE(calls[1].result, std::optional<std::string>("Plan text"));
        QVERIFY(calls[1].duration_ms && *calls[1].duration_ms >= 0);
        QCOMPARE(interaction_row(answer.interaction_id).resources_used, std::vector<std::string>{folder.id});

        // The completion notices carry the started step's id and the record defaults.
        QCOMPARE(recorder.steps[5].id, recorder.steps[4].id);
        QCOMPARE(recorder.steps[5].step_type, StepType::GENERATING);
        QCOMPARE(recorder.steps[5].interaction_id, std::string());
    }

    void five_tool_rounds_and_no_sixth_call() {
        const Brain brain{.name = "Loop"};
        const fs::path folder_path = files_ / "loop";
        write_file(folder_path / "a.txt", "A");
        add_resource(brain, ResourceType::FOLDER, "Loop", folder_path);
        for (int round = 1; round <= 6; ++round) {
            server_->add(rs::event_stream(
                rs::tool_round({{"call_" + std::to_string(round), "read_file", R"({"path": "a.txt"})"}},
                               "round " + std::to_string(round), 1, 1)));
        }
        Recorder recorder;
        const AIResponse answer = service().execute(
            QueryContext{.session_id = "s", .brain = brain, .query_text = "Loop"}, recorder.callbacks());
        QCOMPARE(server_->requests().size(), std::size_t(5));
        QCOMPARE(answer.text, std::string("round 5"));
        QCOMPARE(answer.tokens_input, std::int64_t(5));
        QCOMPARE(answer.file_references.size(), std::size_t(5));
        QCOMPARE(tool_call_rows(answer.interaction_id).size(), std::size_t(5));
        const auto steps = step_rows(answer.interaction_id);
        QCOMPARE(std::count_if(steps.begin(), steps.end(),
                               [](const auto& s) { return s.step_type == StepType::GENERATING; }),
                 std::ptrdiff_t(5));
        QCOMPARE(recorder.cards.size(), std::size_t(5));
        // Round 5 carried every earlier round's item and output.
        QCOMPARE(body_of(server_->requests()[4])["input"].size(), std::size_t(1 + 4 * 3));
    }

    void a_failure_in_round_two_leaves_the_rows_so_far() {
        const Brain brain{.name = "Fails"};
        const fs::path folder_path = files_ / "fails";
        write_file(folder_path / "a.txt", "A");
        add_resource(brain, ResourceType::FOLDER, "Fails", folder_path);
        server_->add(rs::event_stream(rs::tool_round({{"call_1", "read_file", R"({"path": "a.txt"})"}})));
        server_->add(ScriptedResponse{.status = 500}.send(R"({"error": {"message": "overloaded"}})"));
        const TranscriptEntry line{.text = "hello"};
        Recorder recorder;
        auto svc = service();
        QVERIFY_THROWS_EXCEPTION(
            quillora::Error,
            svc.execute(
                QueryContext{.session_id = "fail-session", .brain = brain, .query_text = "Q", .transcript = {line}},
                recorder.callbacks()));
        QVERIFY(recorder.completions.empty());
        const std::string id = only_interaction_id();
        const Interaction stored = interaction_row(id);
        QVERIFY(stored.transcript_snapshot.empty());
        QCOMPARE(stored.system_prompt, std::optional<std::string>());
        QCOMPARE(stored.tools, std::optional<std::vector<Json>>());
        const auto steps = step_rows(id);
        QCOMPARE(steps.size(), std::size_t(4));
        QCOMPARE(steps[2].step_type, StepType::READING_FILE);
        for (int i = 0; i < 3; ++i) QCOMPARE(steps[i].status, StepStatus::COMPLETED);
        QCOMPARE(steps[3].step_type, StepType::GENERATING);
        QCOMPARE(steps[3].status, StepStatus::IN_PROGRESS);
        QCOMPARE(steps[3].completed_at, std::optional<quillora::Timestamp>());
        QCOMPARE(tool_call_rows(id).size(), std::size_t(1));
        QVERIFY(response_rows(id).empty());
        auto own = quillora::_context_cache().get("fail-session", brain.id);
        QCOMPARE(own->get_transcript_ids(), std::vector<std::string>{line.id});
        QVERIFY(own->qa_history().empty());
    }

    void a_function_that_was_not_offered_runs_nothing() {
        const Brain brain{.name = "No folders"};
        server_->add(rs::event_stream(rs::tool_round({{"call_x", "read_file", R"({"path": "/etc/passwd"})"}})));
        server_->add(rs::event_stream(rs::text_round({"done"})));
        Recorder recorder;
        const AIResponse answer =
            service().execute(QueryContext{.session_id = "s", .brain = brain, .query_text = "Q"}, recorder.callbacks());
        QCOMPARE(answer.text, std::string("done"));
        QVERIFY(recorder.cards.empty());
        QCOMPARE(step_rows(answer.interaction_id).size(), std::size_t(3));
        const Json output = body_of(server_->requests()[1])["input"].back();
        QCOMPARE(output["call_id"].get<std::string>(), std::string("call_x"));
        QCOMPARE(output["output"].get<std::string>(), std::string("Error: the tool read_file is not available"));
        QVERIFY(answer.file_references.empty());
    }

    void a_snapshot_decides_the_messages_and_the_own_context_still_learns() {
        const Brain brain{.name = "Snap"};
        const TranscriptEntry old_line{.text = "earlier"};
        const TranscriptEntry new_line{.speaker = SpeakerType::OTHER, .text = "now"};
        ConversationContext snapshot("snap-session", brain.id);
        snapshot.add_transcript_entries({new_line});
        server_->add(rs::event_stream(rs::text_round({"first"})));
        server_->add(rs::event_stream(rs::text_round({"second"})));
        service().execute(
            QueryContext{.session_id = "snap-session", .brain = brain, .query_text = "Q1", .transcript = {old_line}},
            Recorder().callbacks());
        const AIResponse answer = service().execute(QueryContext{.session_id = "snap-session",
                                                                 .brain = brain,
                                                                 .query_text = "Q2",
                                                                 .transcript = {new_line},
                                                                 .conversation_snapshot = snapshot},
                                                    Recorder().callbacks());
        // Without a snapshot the first question read the own context ...
        QCOMPARE(quillora::json::dumps(body_of(server_->requests()[0])["input"]),
                 std::string(R"([{"role": "user", "content": "[Live Transcript]\nYou: earlier"}, )"
                             R"({"role": "user", "content": "Q1"}])"));
        // ... the second reads only its snapshot.
        QCOMPARE(quillora::json::dumps(body_of(server_->requests()[1])["input"]),
                 std::string(R"([{"role": "user", "content": "[Live Transcript]\nThem: now"}, )"
                             R"({"role": "user", "content": "Q2"}])"));
        QCOMPARE(interaction_row(answer.interaction_id).transcript_snapshot, std::vector<std::string>{new_line.id});
        auto own = quillora::_context_cache().get("snap-session", brain.id);
        QCOMPARE(own->get_transcript_ids(), (std::vector<std::string>{old_line.id, new_line.id}));
        QCOMPARE(own->qa_history().size(), std::size_t(2));
        QCOMPARE(own->qa_history()[1].answer, std::string("second"));
    }

    void single_files_and_a_bmp_picture_reach_the_model() {
        const Brain brain{.name = "Visual"};
        write_file(files_ / "brief.txt", "Brief text");
        QImage picture(4, 4, QImage::Format_RGB32);
        picture.fill(Qt::red);
        QByteArray bmp;
        QBuffer buffer(&bmp);
        buffer.open(QIODevice::WriteOnly);
        picture.save(&buffer, "BMP");
        write_file(files_ / "scan.bmp", bmp.toStdString());
        add_resource(brain, ResourceType::FILE, "brief.txt", files_ / "brief.txt");
        const Resource image = add_resource(brain, ResourceType::FILE, "Scan", files_ / "scan.bmp");
        server_->add(rs::event_stream(rs::text_round({"Red"})));
        const AIResponse answer = service().execute(
            QueryContext{.session_id = "s", .brain = brain, .query_text = "Colour?"}, Recorder().callbacks());

        const Json body = body_of(server_->requests()[0]);
        const Json content = body["input"].back()["content"];
        QCOMPARE(content.size(), std::size_t(2));
        QCOMPARE(quillora::json::dumps(content[0]), std::string(R"({"type": "input_text", "text": "Colour?"})"));
        const std::string url = content[1]["image_url"].get<std::string>();
        QVERIFY(url.rfind("data:image/png;base64,", 0) == 0);
        const QImage sent = QImage::fromData(QByteArray::fromBase64(QByteArray::fromStdString(url.substr(22))), "PNG");
        QCOMPARE(sent.size(), QSize(4, 4));
        QCOMPARE(sent.pixelColor(1, 1), QColor(Qt::red));

        const std::string instructions = body["instructions"].get<std::string>();
        QVERIFY(instructions.find("Reference documents:\n[brief.txt]\nBrief text") != std::string::npos);
        QVERIFY(instructions.find("Example: [relevant quote](Scan). Available sources: Scan, brief.txt.") !=
                std::string::npos);
        QCOMPARE(
            answer.file_references,
            (std::vector<FileReference>{
                {.resource_id = image.id, .filepath = image.path, .display_name = "Scan", .relevance_score = 1.0}}));
    }

    void a_question_with_missing_attached_files_is_answered() {
        const Brain brain{.name = "Gone"};
        write_file(files_ / "kept.txt", "Kept text");
        add_resource(brain, ResourceType::FILE, "gone.png", files_ / "gone.png");
        add_resource(brain, ResourceType::FILE, "kept.txt", files_ / "kept.txt");
        add_resource(brain, ResourceType::FILE, "gone.md", files_ / "gone.md");
        server_->add(rs::event_stream(rs::text_round({"Still here"})));
        Recorder recorder;
        const AIResponse answer =
            service().execute(QueryContext{.session_id = "s", .brain = brain, .query_text = "Q"}, recorder.callbacks());

        QCOMPARE(answer.text, std::string("Still here"));
        QVERIFY(answer.file_references.empty());
        QCOMPARE(recorder.completions.size(), std::size_t(1));
        const Json body = body_of(server_->requests().at(0));
        QCOMPARE(quillora::json::dumps(body["input"].back()), std::string(R"({"role": "user", "content": "Q"})"));
        // Newest first: gone.md, then kept.txt; the picture's line follows the documents.
        const std::string missing = " This attached file is missing or cannot be read, so its content is not included.";
        const std::string documents = "Reference documents:\n[gone.md]" + missing + "\n---\n[kept.txt]\nKept text" +
                                      "\n---\n[gone.png]" + missing;
        QVERIFY2(body["instructions"].get<std::string>().find(documents) != std::string::npos,
                 body["instructions"].get<std::string>().c_str());
    }
};

QTEST_MAIN(TestQueryExecution)
#include "test_query_execution.moc"
