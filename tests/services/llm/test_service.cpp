#include "services/llm/service.h"

#include "support/http_test_server.h"

#include <QtTest>

#include <atomic>

using quillora::Json;
using quillora::KeychainStore;
using quillora::OPENAI_API_KEY;
using quillora::SecretsError;
using quillora::SecretsStore;
using quillora::llm::LLMService;
using quillora::llm::Message;
using quillora::testing::HttpTestServer;
using quillora::testing::ScriptedResponse;

namespace {

// The real keychain, with the reads of the API key counted; optionally the
// next read fails as a locked keychain would.
class CountingStore : public SecretsStore {
public:
    std::optional<std::string> get(const std::string& key) override {
        ++reads;
        if (fail_next_read.exchange(false)) throw SecretsError("the keychain is locked");
        return keychain_.get(key);
    }
    void set(const std::string& key, const std::string& value) override { keychain_.set(key, value); }
    void remove(const std::string& key) override { keychain_.remove(key); }

    std::atomic<int> reads = 0;
    std::atomic<bool> fail_next_read = false;

private:
    KeychainStore keychain_;
};

const std::string COMPLETE_ANSWER =
    R"({"output": [{"type": "message", "content": [{"type": "output_text", "text": "ok"}]}]})";

std::vector<Message> ask(const std::string& model_in_text) {
    return {Message{.role = "user", .content = "Use the model " + model_in_text}};
}

void clear_api_key(SecretsStore& store) {
    if (store.get(OPENAI_API_KEY)) store.remove(OPENAI_API_KEY);
}

std::string authorization(const quillora::testing::RecordedRequest& request) {
    return request.header("Authorization").value_or("(none)");
}

}  // namespace

class TestLLMService : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY2(qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"),
                 "run through scripts/test, which starts the Secret Service");
    }

    void the_constructor_reads_nothing() {
        CountingStore store;
        LLMService service(nullptr, store);
        QCOMPARE(store.reads.load(), 0);
        QCOMPARE(service.db(), nullptr);
    }

    void one_provider_and_one_key_read_per_service() {
        CountingStore store;
        store.set(OPENAI_API_KEY, "sk-first");
        HttpTestServer server;
        server.add(ScriptedResponse{.status = 200, .repeat = true}.send(COMPLETE_ANSWER));
        LLMService service(nullptr, store, server.url("/v1"));
        QCOMPARE(service.complete(ask("gpt-4o")).text, std::string("ok"));
        QCOMPARE(service.complete(ask("o3"), std::string("be short")).model, std::string("gpt-5-chat-latest"));
        QCOMPARE(&service.get_provider(), &service.get_provider("openai"));
        QCOMPARE(store.reads.load(), 1);
        const auto requests = server.requests();
        QCOMPARE(requests.size(), size_t(2));
        for (const auto& request : requests) {
            QCOMPARE(authorization(request), std::string("Bearer sk-first"));
            QCOMPARE(quillora::json::loads(request.body)["model"].get<std::string>(), std::string("gpt-5-chat-latest"));
        }
    }

    void a_service_keeps_the_key_it_found_first() {
        CountingStore store;
        clear_api_key(store);
        HttpTestServer server;
        server.add(ScriptedResponse{.status = 200, .repeat = true}.send(COMPLETE_ANSWER));
        LLMService early(nullptr, store, server.url("/v1"));
        early.complete(ask("x"));
        store.set(OPENAI_API_KEY, "sk-later");
        early.complete(ask("x"));
        LLMService late(nullptr, store, server.url("/v1"));
        late.complete(ask("x"));
        const auto requests = server.requests();
        QCOMPARE(requests.size(), size_t(3));
        QCOMPARE(authorization(requests[0]), std::string("Bearer"));
        QCOMPARE(authorization(requests[1]), std::string("Bearer"));
        QCOMPARE(authorization(requests[2]), std::string("Bearer sk-later"));
    }

    void stream_reads_the_key_before_the_first_draw_and_sends_nothing() {
        CountingStore store;
        store.set(OPENAI_API_KEY, "sk-stream");
        HttpTestServer server;
        server.add(ScriptedResponse{.status = 200}.send(
            "data: {\"type\": \"response.output_text.delta\", \"delta\": \"hi\"}\n\n"
            "data: {\"type\": \"response.completed\", \"response\": {}}\n\n"));
        LLMService service(nullptr, store, server.url("/v1"));
        std::vector<std::pair<std::string, bool>> calls;
        auto stream = service.stream(ask("gpt-4o"), std::nullopt,
                                     [&](const std::string& delta, bool final) { calls.emplace_back(delta, final); });
        QCOMPARE(store.reads.load(), 1);
        QTest::qWait(100);
        QCOMPARE(server.requests().size(), size_t(0));
        QCOMPARE(stream->drain().text, std::string("hi"));
        QCOMPARE(calls.size(), size_t(2));
        const auto request = server.requests().at(0);
        QCOMPARE(authorization(request), std::string("Bearer sk-stream"));
        const Json body = quillora::json::loads(request.body);
        QCOMPARE(body["model"].get<std::string>(), std::string("gpt-5-chat-latest"));
        QCOMPARE(body["stream"].get<bool>(), true);
    }

    void an_unknown_provider_is_an_error_after_the_key_was_read() {
        CountingStore store;
        LLMService service(nullptr, store);
        try {
            service.get_provider("anthropic");
            QFAIL("no error raised");
        } catch (const quillora::ValueError& error) {
            QCOMPARE(std::string(error.what()), std::string("Unknown provider: anthropic"));
        }
        QCOMPARE(store.reads.load(), 1);
        service.get_provider("openai");
        QCOMPARE(store.reads.load(), 2);
    }

    void a_failed_key_read_propagates_and_is_tried_again() {
        CountingStore store;
        store.set(OPENAI_API_KEY, "sk-retry");
        LLMService service(nullptr, store);
        store.fail_next_read = true;
        QVERIFY_THROWS_EXCEPTION(SecretsError, service.get_provider());
        service.get_provider();
        QCOMPARE(store.reads.load(), 2);
        service.get_provider();
        QCOMPARE(store.reads.load(), 2);
    }
};

QTEST_GUILESS_MAIN(TestLLMService)
#include "test_service.moc"
