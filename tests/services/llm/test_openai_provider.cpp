#include "services/llm/openai_provider.h"

#include "services/http/http_client.h"
#include "support/http_test_server.h"

#include <QtTest>

#include <atomic>
#include <thread>
#include <type_traits>

using namespace std::chrono_literals;
using quillora::Json;
using quillora::http::HttpError;
using quillora::llm::DeltaStream;
using quillora::llm::LLMError;
using quillora::llm::LLMProvider;
using quillora::llm::LLMResponse;
using quillora::llm::Message;
using quillora::llm::OpenAIProvider;
using quillora::llm::ToolCall;
using quillora::testing::closed_port;
using quillora::testing::HttpTestServer;
using quillora::testing::ScriptedResponse;
using Framing = ScriptedResponse::Framing;
using Events = std::vector<Json>;
using Callbacks = std::vector<std::pair<std::string, bool>>;

Q_DECLARE_METATYPE(Events)
Q_DECLARE_METATYPE(std::vector<ToolCall>)
Q_DECLARE_METATYPE(std::vector<std::string>)

namespace {

const std::string MODEL = "gpt-5-chat-latest";
const std::string KEY = "sk-test-0123456789";

std::string sse(const Json& event) { return "data: " + quillora::json::dumps(event) + "\n\n"; }

std::string sse_stream(const Events& events) {
    std::string text;
    for (const Json& event : events) text += sse(event);
    return text;
}

Json text_delta(const std::string& delta) {
    return {{"type", "response.output_text.delta"}, {"item_id", "msg_1"}, {"delta", delta}};
}

Json function_call_item(const std::string& id, const std::string& call_id, const std::string& name,
                        const std::string& arguments = "") {
    return {{"type", "function_call"}, {"id", id}, {"call_id", call_id}, {"name", name}, {"arguments", arguments}};
}

Json item_added(const Json& item) { return {{"type", "response.output_item.added"}, {"item", item}}; }

Json item_done(const Json& item) { return {{"type", "response.output_item.done"}, {"item", item}}; }

Json args_delta(const std::string& item_id, const std::string& delta) {
    return {{"type", "response.function_call_arguments.delta"}, {"item_id", item_id}, {"delta", delta}};
}

Json args_done(const std::string& item_id, const std::string& arguments) {
    return {{"type", "response.function_call_arguments.done"}, {"item_id", item_id}, {"arguments", arguments}};
}

Json completed(std::optional<std::pair<int, int>> usage = std::nullopt) {
    Json response = {{"id", "resp_1"}, {"status", "completed"}, {"model", "gpt-5-chat-2099"}};
    if (usage) response["usage"] = {{"input_tokens", usage->first}, {"output_tokens", usage->second}};
    return {{"type", "response.completed"}, {"response", response}};
}

Json message_item(const std::string& id, const std::string& text) {
    return {{"type", "message"},
            {"id", id},
            {"role", "assistant"},
            {"content", Json::array({{{"type", "output_text"}, {"text", text}}})}};
}

ScriptedResponse event_stream(const std::string& body) {
    return ScriptedResponse{.status = 200, .framing = Framing::chunked}
        .header("Content-Type", "text/event-stream")
        .send(body);
}

std::vector<Message> hello() { return {Message{.role = "user", .content = std::string("Hi")}}; }

// Draws a stream to its end, noting every value.
std::vector<std::string> draw_all(DeltaStream& stream) {
    std::vector<std::string> values;
    while (auto value = stream.next()) values.push_back(*value);
    return values;
}

std::vector<std::string> item_ids(const std::vector<Json>& items) {
    std::vector<std::string> ids;
    for (const Json& item : items) ids.push_back(item.value("id", ""));
    return ids;
}

}  // namespace

class TestOpenAIProvider : public QObject {
    Q_OBJECT

private slots:
    void records_have_their_defaults_and_own_their_lists() {
        static_assert(std::is_abstract_v<LLMProvider>);
        static_assert(std::is_abstract_v<DeltaStream>);
        LLMResponse first{.text = "a", .model = MODEL};
        LLMResponse second{.text = "a", .model = MODEL};
        QCOMPARE(first.tokens_input, 0LL);
        QCOMPARE(first.tokens_output, 0LL);
        first.tool_calls.push_back(ToolCall{.call_id = "c", .name = "n", .arguments = ""});
        QVERIFY(second.tool_calls.empty());
        QVERIFY(second.output_items.empty());
        QVERIFY(OpenAIProvider("").is_available());
    }

    void stream_yields_each_delta_and_calls_back_at_the_next_draw() {
        HttpTestServer server;
        server.add(event_stream(sse_stream({text_delta("A"), text_delta("B"), completed()})));
        OpenAIProvider provider(KEY, server.url("/v1"));
        Callbacks calls;
        auto stream = provider.stream(hello(), MODEL, std::nullopt,
                                      [&](const std::string& delta, bool final) { calls.emplace_back(delta, final); });
        QCOMPARE(stream->next(), std::optional<std::string>("A"));
        QCOMPARE(calls, Callbacks{});
        QCOMPARE(stream->next(), std::optional<std::string>("B"));
        QCOMPARE(calls, (Callbacks{{"A", false}}));
        QCOMPARE(stream->next(), std::optional<std::string>());
        QCOMPARE(calls, (Callbacks{{"A", false}, {"B", false}, {"", true}}));
        QCOMPARE(stream->result().text, std::string("AB"));
        QCOMPARE(stream->result().model, MODEL);
        QCOMPARE(stream->next(), std::optional<std::string>());
        QCOMPARE(calls.size(), size_t(3));
    }

    void stream_without_a_callback_yields_the_same_values() {
        HttpTestServer server;
        server.add(event_stream(sse_stream({text_delta("A"), text_delta("B"), completed()})));
        OpenAIProvider provider(KEY, server.url("/v1"));
        auto stream = provider.stream(hello(), MODEL);
        QCOMPARE(draw_all(*stream), (std::vector<std::string>{"A", "B"}));
        QCOMPARE(stream->result().text, std::string("AB"));
    }

    void stream_turns_events_into_the_response_data() {
        QTest::addColumn<Events>("events");
        QTest::addColumn<std::vector<std::string>>("values");
        QTest::addColumn<std::vector<ToolCall>>("tool_calls");
        QTest::addColumn<std::vector<std::string>>("output_item_ids");
        QTest::addColumn<long long>("tokens_input");
        QTest::addColumn<long long>("tokens_output");
        using Values = std::vector<std::string>;
        using Calls = std::vector<ToolCall>;
        const Json call_a = function_call_item("fc_a", "call_a", "search_files");
        const Json call_b = function_call_item("fc_b", "call_b", "read_file");
        const Json web = {{"type", "web_search_call"}, {"id", "ws_1"}, {"status", "completed"}};

        QTest::newRow("usage reported") << Events{text_delta("Hel"), text_delta("lo"),
                                                  item_done(message_item("msg_1", "Hello")),
                                                  completed(std::pair{1200, 85})}
                                        << Values{"Hel", "lo"} << Calls{} << Values{"msg_1"} << 1200LL << 85LL;
        QTest::newRow("no usage") << Events{text_delta("x"), completed()} << Values{"x"} << Calls{} << Values{} << 0LL
                                  << 0LL;
        QTest::newRow("no text at all") << Events{completed(std::pair{3, 0})} << Values{} << Calls{} << Values{} << 3LL
                                        << 0LL;
        QTest::newRow("arguments from the done event")
            << Events{item_added(call_a),
                      args_delta("fc_a", "{\"query\": "),
                      args_delta("fc_a", "\"x\"}"),
                      args_done("fc_a", "{\"query\": \"final\"}"),
                      item_done(call_a),
                      completed()}
            << Values{} << Calls{{"call_a", "search_files", "{\"query\": \"final\"}"}} << Values{"fc_a"} << 0LL << 0LL;
        QTest::newRow("arguments from deltas alone")
            << Events{item_added(call_a), args_delta("fc_a", "{\"query\": "), args_delta("fc_a", "\"x\"}"), completed()}
            << Values{} << Calls{{"call_a", "search_files", "{\"query\": \"x\"}"}} << Values{} << 0LL << 0LL;
        QTest::newRow("calls in announced order, arguments out of order")
            << Events{item_added(call_a),
                      item_added(call_b),
                      args_delta("fc_b", "{\"path\": 1}"),
                      args_delta("fc_a", "{\"q\": 2}"),
                      args_done("fc_b", "{\"path\": \"b\"}"),
                      args_done("fc_a", "{\"q\": \"a\"}"),
                      item_done(call_b),
                      item_done(call_a),
                      completed()}
            << Values{}
            << Calls{{"call_a", "search_files", "{\"q\": \"a\"}"}, {"call_b", "read_file", "{\"path\": \"b\"}"}}
            << Values{"fc_b", "fc_a"} << 0LL << 0LL;
        QTest::newRow("a re-announced id keeps its place with the new record")
            << Events{item_added(call_a), item_added(call_b), args_delta("fc_a", "lost"),
                      item_added(function_call_item("fc_a", "call_a2", "read_file")), completed()}
            << Values{} << Calls{{"call_a2", "read_file", ""}, {"call_b", "read_file", ""}} << Values{} << 0LL << 0LL;
        QTest::newRow("arguments of an unannounced id are ignored")
            << Events{args_delta("fc_x", "{}"), args_done("fc_x", "{}"), completed()} << Values{} << Calls{} << Values{}
            << 0LL << 0LL;
        QTest::newRow("web search makes no tool call but is an output item")
            << Events{item_added(web), item_done(web), text_delta("found"), item_done(message_item("msg_1", "found")),
                      completed()}
            << Values{"found"} << Calls{} << Values{"ws_1", "msg_1"} << 0LL << 0LL;
        QTest::newRow("unknown events and the end marker are ignored")
            << Events{{{"type", "response.created"}},
                      {{"type", "response.in_progress"}},
                      text_delta("t"),
                      {{"type", "response.output_text.done"}, {"text", "t"}},
                      completed(std::pair{1, 1})}
            << Values{"t"} << Calls{} << Values{} << 1LL << 1LL;
        QTest::newRow("an incomplete response counts as finished")
            << Events{text_delta("cut sh"),
                      {{"type", "response.incomplete"},
                       {"response",
                        {{"status", "incomplete"}, {"usage", {{"input_tokens", 9}, {"output_tokens", 4}}}}}}}
            << Values{"cut sh"} << Calls{} << Values{} << 9LL << 4LL;
    }
    void stream_turns_events_into_the_response() {
        QFETCH(Events, events);
        QFETCH(std::vector<std::string>, values);
        QFETCH(std::vector<ToolCall>, tool_calls);
        QFETCH(std::vector<std::string>, output_item_ids);
        QFETCH(long long, tokens_input);
        QFETCH(long long, tokens_output);
        HttpTestServer server;
        server.add(event_stream(sse_stream(events) + "data: [DONE]\n\n"));
        OpenAIProvider provider(KEY, server.url("/v1"));
        Callbacks calls;
        auto stream = provider.stream(hello(), MODEL, std::nullopt,
                                      [&](const std::string& delta, bool final) { calls.emplace_back(delta, final); });
        QCOMPARE(draw_all(*stream), values);
        const LLMResponse& result = stream->result();
        std::string joined;
        for (const auto& value : values) joined += value;
        QCOMPARE(result.text, joined);
        QCOMPARE(result.model, MODEL);
        QCOMPARE(result.tool_calls, tool_calls);
        QCOMPARE(item_ids(result.output_items), output_item_ids);
        QCOMPARE(result.tokens_input, tokens_input);
        QCOMPARE(result.tokens_output, tokens_output);
        QCOMPARE(calls.size(), values.size() + 1);
        QCOMPARE(calls.back(), (std::pair<std::string, bool>{"", true}));
    }

    void output_items_are_kept_as_sent() {
        HttpTestServer server;
        const Json call = function_call_item("fc_a", "call_a", "search_files", "{\"query\": \"caf\\u00e9\"}");
        const Json code = {
            {"type", "code_interpreter_call"}, {"id", "ci_1"}, {"code", "print(1)"}, {"extra", {1, 2.5}}};
        server.add(event_stream(sse_stream({item_added(call), item_done(call), item_done(code), completed()})));
        OpenAIProvider provider(KEY, server.url("/v1"));
        auto stream = provider.stream(hello(), MODEL);
        QCOMPARE(stream->drain().output_items, (std::vector<Json>{call, code}));
    }

    void a_stream_split_at_awkward_boundaries_reads_the_same_data() {
        QTest::addColumn<int>("piece");
        QTest::addColumn<bool>("crlf");
        QTest::newRow("1 byte") << 1 << false;
        QTest::newRow("2 bytes") << 2 << false;
        QTest::newRow("7 bytes") << 7 << false;
        QTest::newRow("1 byte, CRLF") << 1 << true;
        QTest::newRow("3 bytes, CRLF") << 3 << true;
        QTest::newRow("whole, CRLF") << 100000 << true;
    }
    void a_stream_split_at_awkward_boundaries_reads_the_same() {
        QFETCH(int, piece);
        QFETCH(bool, crlf);
        const Json call = function_call_item("fc_a", "call_a", "read_file");
        std::string body = ": comment line\n" + sse_stream({text_delta("caf\u00e9 "), item_added(call),
                                                            args_delta("fc_a", "{\"p\""), args_delta("fc_a", ": 1}"),
                                                            text_delta("\u2713 done"), completed(std::pair{5, 6})});
        // A multi-line data field is joined by a line feed, which JSON reads as white space.
        body += "data: {\"type\": \"response.output_item.done\",\ndata: \"item\": {\"id\": \"x\"}}\n\n";
        if (crlf) {
            std::string converted;
            for (char c : body) converted += c == '\n' ? std::string("\r\n") : std::string(1, c);
            body = converted;
        }
        ScriptedResponse response{.status = 200, .framing = Framing::chunked};
        for (size_t at = 0; at < body.size(); at += static_cast<size_t>(piece)) {
            response.send(body.substr(at, static_cast<size_t>(piece)));
        }
        HttpTestServer server;
        server.add(response);
        OpenAIProvider provider(KEY, server.url("/v1"));
        auto stream = provider.stream(hello(), MODEL);
        QCOMPARE(draw_all(*stream), (std::vector<std::string>{"caf\u00e9 ", "\u2713 done"}));
        QCOMPARE(stream->result().tool_calls, (std::vector<ToolCall>{{"call_a", "read_file", "{\"p\": 1}"}}));
        QCOMPARE(item_ids(stream->result().output_items), std::vector<std::string>{"x"});
        QCOMPARE(stream->result().tokens_output, 6LL);
    }

    void text_reaches_the_caller_as_each_delta_arrives() {
        HttpTestServer server;
        server.add(ScriptedResponse{.status = 200, .framing = Framing::chunked}
                       .send(sse(text_delta("first")))
                       .stall()
                       .send(sse_stream({text_delta("second"), completed()})));
        OpenAIProvider provider(KEY, server.url("/v1"), 5s);
        auto stream = provider.stream(hello(), MODEL);
        try {
            QCOMPARE(stream->next(), std::optional<std::string>("first"));
        } catch (const std::exception& error) {
            QFAIL(qPrintable(QString("%1 (requests: %2)").arg(error.what()).arg(server.requests().size())));
        }
        server.release_stalls();
        QCOMPARE(stream->next(), std::optional<std::string>("second"));
        QCOMPARE(stream->next(), std::optional<std::string>());
    }

    void request_bodies_are_exact_data() {
        QTest::addColumn<bool>("streamed");
        QTest::addColumn<std::optional<std::string>>("system_prompt");
        QTest::addColumn<std::optional<std::vector<Json>>>("tools");
        QTest::addColumn<std::optional<std::vector<Json>>>("extra_input");
        QTest::addColumn<QByteArray>("body");
        const Json tool = {{"type", "function"}, {"name", "search_files"}, {"parameters", {{"type", "object"}}}};
        const std::vector<Json> extra = {function_call_item("fc_a", "call_a", "search_files", "{}"),
                                         {{"type", "function_call_output"}, {"call_id", "call_a"}, {"output", "r"}}};
        const std::optional<std::vector<Json>> no_list;
        QTest::newRow("streamed, nothing optional")
            << true << std::optional<std::string>() << no_list << no_list
            << QByteArray(R"({"model": "gpt-5-chat-latest", "input": [{"role": "user", "content": "Hi"}], )"
                          R"("instructions": null, "stream": true})");
        QTest::newRow("complete, empty instructions, empty lists")
            << false << std::optional<std::string>("") << std::optional(std::vector<Json>{})
            << std::optional(std::vector<Json>{})
            << QByteArray(R"({"model": "gpt-5-chat-latest", "input": [{"role": "user", "content": "Hi"}], )"
                          R"("instructions": ""})");
        QTest::newRow("one tool, two extra items, non-ASCII instructions")
            << true << std::optional<std::string>("Be brief \u2014 caf\u00e9") << std::optional(std::vector<Json>{tool})
            << std::optional(extra)
            << QByteArray(
                   R"({"model": "gpt-5-chat-latest", "input": [{"role": "user", "content": "Hi"}, )"
                   R"({"type": "function_call", "id": "fc_a", "call_id": "call_a", "name": "search_files", )"
                   R"("arguments": "{}"}, {"type": "function_call_output", "call_id": "call_a", "output": "r"}], )"
                   R"("instructions": "Be brief \u2014 caf\u00e9", "tools": [{"type": "function", )"
                   R"("name": "search_files", "parameters": {"type": "object"}}], "stream": true})");
    }
    void request_bodies_are_exact() {
        QFETCH(bool, streamed);
        QFETCH(std::optional<std::string>, system_prompt);
        QFETCH(std::optional<std::vector<Json>>, tools);
        QFETCH(std::optional<std::vector<Json>>, extra_input);
        QFETCH(QByteArray, body);
        HttpTestServer server;
        if (streamed) {
            server.add(event_stream(sse_stream({completed()})));
        } else {
            server.add(ScriptedResponse{.status = 200}.send(R"({"output": []})"));
        }
        OpenAIProvider provider(KEY, server.url("/v1/"));
        if (streamed) {
            provider.stream(hello(), MODEL, system_prompt, {}, tools, extra_input)->drain();
        } else {
            provider.complete(hello(), MODEL, system_prompt, tools, extra_input);
        }
        const auto request = server.requests().at(0);
        QCOMPARE(QByteArray::fromStdString(request.body), body);
        QCOMPARE(request.method, std::string("POST"));
        QCOMPARE(request.target, std::string("/v1/responses"));
        QCOMPARE(request.header("Authorization"), std::optional<std::string>("Bearer " + KEY));
        QCOMPARE(request.header("Content-Type"), std::optional<std::string>("application/json"));
        // The key travels only in its header.
        QCOMPARE(request.raw.find(KEY), request.raw.find("Bearer ") + 7);
        QCOMPARE(request.raw.find(KEY, request.raw.find(KEY) + 1), std::string::npos);
    }

    void messages_are_sent_unchanged() {
        HttpTestServer server;
        server.add(ScriptedResponse{.status = 200}.send(R"({"output": []})"));
        const std::vector<Json> blocks = {{{"type", "input_text"}, {"text", "Look"}},
                                          {{"type", "input_image"}, {"image_url", "data:image/png;base64,AAAA"}}};
        const std::vector<Message> messages = {Message{.role = "user", .content = blocks},
                                               Message{.role = "assistant", .content = std::string("")},
                                               Message{.role = "user", .content = std::vector<Json>{}}};
        OpenAIProvider provider(KEY, server.url(""));
        provider.complete(messages, "other-model");
        QCOMPARE(
            server.requests().at(0).body,
            std::string(R"({"model": "other-model", "input": [{"role": "user", "content": [{"type": "input_text", )"
                        R"("text": "Look"}, {"type": "input_image", "image_url": "data:image/png;base64,AAAA"}]}, )"
                        R"({"role": "assistant", "content": ""}, {"role": "user", "content": []}], )"
                        R"("instructions": null})"));
    }

    void nothing_is_sent_before_the_first_draw() {
        HttpTestServer server;
        server.add(event_stream(sse_stream({text_delta("A"), completed()})));
        OpenAIProvider provider(KEY, server.url("/v1"));
        {
            auto never_drawn = provider.stream(hello(), MODEL);
            QTest::qWait(200);
        }
        auto stream = provider.stream(hello(), MODEL);
        QTest::qWait(200);
        QCOMPARE(server.requests().size(), size_t(0));
        QCOMPARE(stream->next(), std::optional<std::string>("A"));
        QCOMPARE(server.requests().size(), size_t(1));
    }

    void failed_streams_raise_out_of_the_draw_data() {
        QTest::addColumn<QByteArray>("tail");
        QTest::addColumn<QString>("message");
        QTest::newRow("error event") << QByteArray::fromStdString(sse(
                                            {{"type", "error"}, {"code", "rate_limit"}, {"message", "Rate limit hit"}}))
                                     << "Rate limit hit";
        QTest::newRow("response.failed")
            << QByteArray::fromStdString(
                   sse({{"type", "response.failed"},
                        {"response",
                         {{"status", "failed"}, {"error", {{"code", "server_error"}, {"message", "Overloaded"}}}}}}))
            << "Overloaded";
        QTest::newRow("end without completion") << QByteArray() << "ended before the response was complete";
    }
    void failed_streams_raise_out_of_the_draw() {
        QFETCH(QByteArray, tail);
        QFETCH(QString, message);
        HttpTestServer server;
        server.add(event_stream(sse(text_delta("partial")) + tail.toStdString()));
        OpenAIProvider provider(KEY, server.url("/v1"));
        Callbacks calls;
        auto stream = provider.stream(hello(), MODEL, std::nullopt,
                                      [&](const std::string& delta, bool final) { calls.emplace_back(delta, final); });
        QCOMPARE(stream->next(), std::optional<std::string>("partial"));
        try {
            stream->next();
            QFAIL("no error raised");
        } catch (const LLMError& error) {
            QVERIFY2(QString(error.what()).contains(message), error.what());
        }
        QCOMPARE(calls, (Callbacks{{"partial", false}}));
        QVERIFY_THROWS_EXCEPTION(quillora::Error, stream->result());
        QCOMPARE(stream->next(), std::optional<std::string>());
    }

    void a_throwing_callback_ends_the_sequence() {
        HttpTestServer server;
        server.add(event_stream(sse_stream({text_delta("A"), text_delta("B"), completed()})));
        OpenAIProvider provider(KEY, server.url("/v1"));
        auto stream = provider.stream(hello(), MODEL, std::nullopt,
                                      [](const std::string&, bool) { throw quillora::ValueError("the feed is gone"); });
        QCOMPARE(stream->next(), std::optional<std::string>("A"));
        QVERIFY_THROWS_EXCEPTION(quillora::ValueError, stream->next());
        QCOMPARE(stream->next(), std::optional<std::string>());
        QVERIFY_THROWS_EXCEPTION(quillora::Error, stream->result());
    }

    void a_cut_connection_raises_out_of_the_draw() {
        HttpTestServer server;
        server.add(ScriptedResponse{.status = 200, .framing = Framing::chunked}
                       .send(sse(text_delta("partial")))
                       .pause(50ms)
                       .cut());
        OpenAIProvider provider(KEY, server.url("/v1"));
        auto stream = provider.stream(hello(), MODEL);
        QCOMPARE(stream->next(), std::optional<std::string>("partial"));
        // A broken connection, or (when Qt misses the break) the missing completion.
        QVERIFY_THROWS_EXCEPTION(quillora::Error, stream->next());
    }

    void an_error_status_raises_the_services_message_data() {
        QTest::addColumn<bool>("streamed");
        QTest::newRow("complete") << false;
        QTest::newRow("stream") << true;
    }
    void an_error_status_raises_the_services_message() {
        QFETCH(bool, streamed);
        HttpTestServer server;
        server.add(ScriptedResponse{.status = 401}
                       .header("Content-Type", "application/json")
                       .send(quillora::json::dumps({{"error",
                                                     {{"message", "Incorrect API key provided: " + KEY + "."},
                                                      {"type", "invalid_request_error"},
                                                      {"code", "invalid_api_key"}}}})));
        OpenAIProvider provider(KEY, server.url("/v1"));
        try {
            if (streamed) {
                provider.stream(hello(), MODEL)->next();
            } else {
                provider.complete(hello(), MODEL);
            }
            QFAIL("no error raised");
        } catch (const LLMError& error) {
            const std::string what = error.what();
            QCOMPARE(error.status(), 401);
            QVERIFY2(what.find("Incorrect API key provided") != std::string::npos, error.what());
            QVERIFY2(what.find(KEY) == std::string::npos, error.what());
            QVERIFY2(what.find("Bearer") == std::string::npos, error.what());
        }
    }

    void a_refused_connection_raises_data() {
        QTest::addColumn<bool>("streamed");
        QTest::newRow("complete") << false;
        QTest::newRow("stream") << true;
    }
    void a_refused_connection_raises() {
        QFETCH(bool, streamed);
        OpenAIProvider provider(KEY, "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1");
        auto stream = provider.stream(hello(), MODEL);
        try {
            if (streamed) {
                stream->next();
            } else {
                provider.complete(hello(), MODEL);
            }
            QFAIL("no error raised");
        } catch (const HttpError& error) {
            QCOMPARE(error.status(), 0);
            QVERIFY(std::string(error.what()).find(KEY) == std::string::npos);
        }
    }

    void a_stalled_server_ends_the_call_data() {
        QTest::addColumn<bool>("streamed");
        QTest::newRow("complete, no answer") << false;
        QTest::newRow("stream, silence after a delta") << true;
    }
    void a_stalled_server_ends_the_call() {
        QFETCH(bool, streamed);
        HttpTestServer server;
        if (streamed) {
            server.add(ScriptedResponse{.status = 200, .framing = Framing::chunked}.send(sse(text_delta("A"))).stall());
        } else {
            server.add(ScriptedResponse{.status = 200, .stall_head = true});
        }
        OpenAIProvider provider(KEY, server.url("/v1"), 300ms);
        QElapsedTimer clock;
        clock.start();
        if (streamed) {
            auto stream = provider.stream(hello(), MODEL);
            QCOMPARE(stream->next(), std::optional<std::string>("A"));
            QVERIFY_THROWS_EXCEPTION(HttpError, stream->next());
        } else {
            QVERIFY_THROWS_EXCEPTION(HttpError, provider.complete(hello(), MODEL));
        }
        QVERIFY(clock.elapsed() < 5000);
        server.release_stalls();
    }

    void complete_reads_text_and_usage_data() {
        QTest::addColumn<QByteArray>("response");
        QTest::addColumn<QString>("text");
        QTest::addColumn<long long>("tokens_input");
        QTest::addColumn<long long>("tokens_output");
        Json two_messages = {{"model", "gpt-5-chat-2099"},
                             {"output", Json::array({message_item("m1", "First. "), message_item("m2", "Second.")})},
                             {"usage", {{"input_tokens", 10}, {"output_tokens", 3}}}};
        Json only_call = {{"output", Json::array({function_call_item("fc", "c", "search_files", "{}")})}};
        QTest::newRow("two message items")
            << QByteArray::fromStdString(quillora::json::dumps(two_messages)) << "First. Second." << 10LL << 3LL;
        QTest::newRow("only a function call")
            << QByteArray::fromStdString(quillora::json::dumps(only_call)) << "" << 0LL << 0LL;
    }
    void complete_reads_text_and_usage() {
        QFETCH(QByteArray, response);
        QFETCH(QString, text);
        QFETCH(long long, tokens_input);
        QFETCH(long long, tokens_output);
        HttpTestServer server;
        server.add(ScriptedResponse{.status = 200}.send(response.toStdString()));
        OpenAIProvider provider(KEY, server.url("/v1"));
        const LLMResponse result = provider.complete(hello(), MODEL);
        QCOMPARE(QString::fromStdString(result.text), text);
        QCOMPARE(result.model, MODEL);
        QCOMPARE(result.tokens_input, tokens_input);
        QCOMPARE(result.tokens_output, tokens_output);
        QVERIFY(result.tool_calls.empty());
        QVERIFY(result.output_items.empty());
    }

    void complete_raises_on_a_failed_response() {
        HttpTestServer server;
        server.add(ScriptedResponse{.status = 200}.send(
            R"({"status": "failed", "error": {"code": "server_error", "message": "Overloaded"}, "output": []})"));
        OpenAIProvider provider(KEY, server.url("/v1"));
        QVERIFY_THROWS_EXCEPTION(LLMError, provider.complete(hello(), MODEL));
    }

    void two_threads_complete_at_once_on_one_provider() {
        HttpTestServer server;
        server.add(ScriptedResponse{.status = 200, .framing = Framing::chunked, .repeat = true}.stall().send(
            quillora::json::dumps({{"output", Json::array({message_item("m", "shared")})}})));
        OpenAIProvider provider(KEY, server.url("/v1"), 10s);
        std::atomic<int> answered = 0;
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) {
            threads.emplace_back([&] {
                try {
                    if (provider.complete(hello(), MODEL).text == "shared") ++answered;
                } catch (const quillora::Error&) {}
            });
        }
        // Both requests are in flight before either is answered.
        const bool both_arrived = server.wait_for_requests(2);
        QTest::qWait(100);
        server.release_stalls();
        for (auto& thread : threads) thread.join();
        QVERIFY(both_arrived);
        QCOMPARE(answered.load(), 2);
    }
};

QTEST_GUILESS_MAIN(TestOpenAIProvider)
#include "test_openai_provider.moc"
