#include "ui/threads/query_execution_thread.h"

#include "core/time.h"
#include "services/embeddings/embedder.h"
#include "services/question/query_execution.h"
#include "support/embedding_model.h"
#include "support/http_test_server.h"
#include "support/responses_stream.h"
#include "support/temp_database.h"

#include <QtTest>

#include <memory>

namespace rs = quillora::testing::responses;
using quillora::AIResponse;
using quillora::Brain;
using quillora::ExecutionStep;
using quillora::KeychainStore;
using quillora::QueryExecutionThread;
using quillora::QueryType;
using quillora::StepStatus;
using quillora::ToolCallDetail;
using quillora::TranscriptEntry;
using quillora::database::Operation;
using quillora::testing::HttpTestServer;
using quillora::testing::ScriptedResponse;
using quillora::testing::TempDatabase;

namespace {

// What one thread reported, in arrival order on the test's thread.
struct Signals {
    std::vector<std::string> events;
    std::vector<std::string> thread_ids;
    std::vector<AIResponse> completions;
    bool finished = false;

    void watch(QueryExecutionThread& thread, QObject* context) {
        QObject::connect(&thread, &QueryExecutionThread::step_update, context,
                         [this](const std::string& id, const ExecutionStep& step) {
                             thread_ids.push_back(id);
                             events.push_back(step.status == StepStatus::COMPLETED ? "completed" : "started");
                         });
        QObject::connect(&thread, &QueryExecutionThread::delta, context,
                         [this](const std::string& id, const std::string& text) {
                             thread_ids.push_back(id);
                             events.push_back("delta " + text);
                         });
        QObject::connect(&thread, &QueryExecutionThread::complete, context,
                         [this](const std::string& id, const AIResponse& response) {
                             thread_ids.push_back(id);
                             completions.push_back(response);
                             events.push_back("complete");
                         });
        QObject::connect(&thread, &QueryExecutionThread::error, context,
                         [this](const std::string& id, const std::string& message) {
                             thread_ids.push_back(id);
                             events.push_back("error " + message);
                         });
        QObject::connect(&thread, &QueryExecutionThread::tool_call, context,
                         [this](const std::string& id, const ToolCallDetail& detail) {
                             thread_ids.push_back(id);
                             events.push_back("tool " + detail.summary);
                         });
        QObject::connect(&thread, &QThread::finished, context, [this] {
            events.push_back("finished");
            finished = true;
        });
    }
};

}  // namespace

class TestQueryExecutionThread : public QObject {
    Q_OBJECT

    std::unique_ptr<TempDatabase> temp_;
    std::unique_ptr<HttpTestServer> server_;
    KeychainStore store_;

    std::unique_ptr<QueryExecutionThread> make_thread(const Brain& brain, const std::string& query,
                                                      std::optional<std::string> thread_id,
                                                      const std::string& session_id = "session",
                                                      std::shared_ptr<const quillora::Embedder> embedder = nullptr,
                                                      quillora::SecretsStore* store = nullptr) {
        return std::make_unique<QueryExecutionThread>(temp_->db(), std::move(embedder), session_id, brain, query,
                                                      std::vector<TranscriptEntry>{}, QueryType::PRESET,
                                                      std::optional<std::string>("question-1"), std::move(thread_id),
                                                      std::nullopt, store ? *store : store_, server_->url("/v1"));
    }

    // One question through `store`; the key its request carried.
    std::string key_sent(quillora::SecretsStore& store) {
        const std::size_t before = server_->requests().size();
        server_->add(rs::event_stream(rs::text_round({"ok"})));
        auto thread = make_thread(Brain{.name = "Keyed"}, "Q", std::string("t-key"), "session", nullptr, &store);
        Signals seen;
        seen.watch(*thread, this);
        thread->start();
        if (!QTest::qWaitFor([&] { return seen.finished; }, 10000)) return "(no end)";
        const auto requests = server_->requests();
        if (requests.size() != before + 1) return "(no request)";
        return requests.back().header("Authorization").value_or("(none)");
    }

private slots:
    void initTestCase() {
        QVERIFY2(qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"),
                 "run through scripts/test, which starts the Secret Service");
        store_.set(quillora::OPENAI_API_KEY, "sk-thread-test");
    }

    void init() {
        temp_ = std::make_unique<TempDatabase>();
        server_ = std::make_unique<HttpTestServer>();
    }

    void cleanup() {
        server_.reset();
        temp_.reset();
    }

    void every_signal_carries_the_thread_id_data() {
        QTest::addColumn<bool>("given");
        QTest::addColumn<QString>("thread_id");
        QTest::addColumn<QString>("expected");
        QTest::newRow("given") << true << "thread-7"
                               << "thread-7";
        QTest::newRow("empty") << true << ""
                               << "";
        QTest::newRow("none") << false << ""
                              << "";
    }
    void every_signal_carries_the_thread_id() {
        QFETCH(bool, given);
        QFETCH(QString, thread_id);
        QFETCH(QString, expected);
        server_->add(rs::event_stream(rs::text_round({"A", "B"})));
        auto thread = make_thread(Brain{.name = "B"}, "Q",
                                  given ? std::optional<std::string>(thread_id.toStdString()) : std::nullopt);
        QCOMPARE(thread->thread_id, expected.toStdString());
        Signals seen;
        seen.watch(*thread, this);
        thread->start();
        QTRY_VERIFY_WITH_TIMEOUT(seen.finished, 10000);
        QCOMPARE(seen.events, (std::vector<std::string>{"started", "completed", "started", "delta A", "delta B",
                                                        "completed", "complete", "finished"}));
        for (const std::string& id : seen.thread_ids) QCOMPARE(id, expected.toStdString());
        QCOMPARE(seen.completions.at(0).text, std::string("AB"));
        const auto stored = temp_->conn().run(
            [](Operation& op) { return op.execute("SELECT query_type, question_id FROM interactions").fetch_all(); });
        QCOMPARE(stored.size(), std::size_t(1));
        QCOMPARE(stored[0][0].as_text(), std::string("preset"));
        QCOMPARE(stored[0][1].as_text(), std::string("question-1"));
    }

    void a_failure_gives_error_and_then_the_end() {
        server_->add(ScriptedResponse{.status = 500}.send(R"({"error": {"message": "overloaded"}})"));
        auto thread = make_thread(Brain{.name = "Broken"}, "Q", std::string("t-err"));
        Signals seen;
        seen.watch(*thread, this);
        thread->start();
        QTRY_VERIFY_WITH_TIMEOUT(seen.finished, 10000);
        QCOMPARE(seen.events.size(), std::size_t(5));
        QCOMPARE(seen.events[0], std::string("started"));
        QCOMPARE(seen.events[1], std::string("completed"));
        QCOMPARE(seen.events[2], std::string("started"));
        QVERIFY2(QString::fromStdString(seen.events[3]).startsWith("error ") &&
                     seen.events[3].find("500") != std::string::npos,
                 seen.events[3].c_str());
        QCOMPARE(seen.events[4], std::string("finished"));
        QVERIFY(seen.completions.empty());
        for (const std::string& id : seen.thread_ids) QCOMPARE(id, std::string("t-err"));
    }

    void several_questions_run_at_once_on_one_cache_and_database() {
        constexpr int questions = 4;
        // Every answer waits until all questions have asked, so they overlap.
        server_->add(ScriptedResponse{.status = 200, .framing = ScriptedResponse::Framing::chunked, .repeat = true}
                         .header("Content-Type", "text/event-stream")
                         .stall()
                         .send([] {
                             std::string body;
                             for (const auto& event : rs::text_round({"shared ", "answer"}))
                                 body += "data: " + quillora::json::dumps(event) + "\n\n";
                             return body;
                         }()));
        const Brain brain{.name = "Busy"};
        std::vector<std::unique_ptr<QueryExecutionThread>> threads;
        std::vector<Signals> seen(questions);
        for (int i = 0; i < questions; ++i) {
            threads.push_back(make_thread(brain, "Q" + std::to_string(i), "t" + std::to_string(i), "busy-session"));
            seen[i].watch(*threads.back(), this);
        }
        for (auto& thread : threads) thread->start();
        QVERIFY(server_->wait_for_requests(questions));
        server_->release_stalls();
        for (auto& each : seen) QTRY_VERIFY_WITH_TIMEOUT(each.finished, 10000);

        for (int i = 0; i < questions; ++i) {
            QCOMPARE(seen[i].completions.size(), std::size_t(1));
            QCOMPARE(seen[i].completions[0].text, std::string("shared answer"));
            for (const std::string& id : seen[i].thread_ids) QCOMPARE(id, "t" + std::to_string(i));
        }
        const auto counts = temp_->conn().run([](Operation& op) {
            return std::vector<std::int64_t>{
                op.execute("SELECT COUNT(*) FROM interactions").fetch_one().value()[0].as_integer(),
                op.execute("SELECT COUNT(*) FROM execution_steps WHERE status = 'completed'")
                    .fetch_one()
                    .value()[0]
                    .as_integer(),
                op.execute("SELECT COUNT(*) FROM ai_responses").fetch_one().value()[0].as_integer()};
        });
        QCOMPARE(counts, (std::vector<std::int64_t>{questions, 2 * questions, questions}));
        QCOMPARE(quillora::_context_cache().get("busy-session", brain.id)->qa_history().size(), std::size_t(questions));
    }

    // Through a store like the program's own: the first question reads the
    // key from the keychain, the next ones do not; a key stored meanwhile
    // through the store (as the settings page stores it) goes with the next.
    void only_the_first_question_reads_the_key_from_the_keychain() {
        KeychainStore keychain;
        quillora::CachedSecretsStore process_store(keychain);
        const int reads = KeychainStore::reads_asked();
        QCOMPARE(key_sent(process_store), std::string("Bearer sk-thread-test"));
        QCOMPARE(KeychainStore::reads_asked(), reads + 1);
        QCOMPARE(key_sent(process_store), std::string("Bearer sk-thread-test"));
        QCOMPARE(key_sent(process_store), std::string("Bearer sk-thread-test"));
        QCOMPARE(KeychainStore::reads_asked(), reads + 1);

        process_store.set(quillora::OPENAI_API_KEY, "sk-replaced");
        QCOMPARE(key_sent(process_store), std::string("Bearer sk-replaced"));
        QCOMPARE(KeychainStore::reads_asked(), reads + 1);
        // What the keychain holds is what the store said.
        QCOMPARE(keychain.get(quillora::OPENAI_API_KEY), std::optional<std::string>("sk-replaced"));
        store_.set(quillora::OPENAI_API_KEY, "sk-thread-test");
    }

    void a_running_question_keeps_its_embedder_loaded_after_every_other_owner_let_go() {
        quillora::testing::install_embedding_model(quillora::Embedder::get_model_dir());
        auto embedder = std::make_shared<const quillora::Embedder>();
        const std::weak_ptr<const quillora::Embedder> watched = embedder;
        ScriptedResponse held_answer = rs::event_stream(rs::text_round({"kept"}));
        held_answer.stall_head = true;
        server_->add(held_answer);
        auto thread = make_thread(Brain{.name = "B"}, "Q", std::string("t-held"), "session", std::move(embedder));
        Signals seen;
        seen.watch(*thread, this);
        thread->start();
        QVERIFY(server_->wait_for_requests(1));
        // The application replaced or dropped its own embedder meanwhile.
        QVERIFY(!watched.expired());
        server_->release_stalls();
        QTRY_VERIFY_WITH_TIMEOUT(seen.finished, 10000);
        QCOMPARE(seen.completions.at(0).text, std::string("kept"));
        thread.reset();
        QVERIFY(watched.expired());
    }
};

QTEST_MAIN(TestQueryExecutionThread)
#include "test_query_execution_thread.moc"
