#include "services/llm/openai_provider.h"

#include "services/http/http_client.h"
#include "services/llm/sse_parser.h"

#include <deque>
#include <utility>

namespace quillora::llm {
namespace {

using ClientPtr = std::shared_ptr<const OpenAIProvider::Client>;

// A text field of a JSON object, or the empty text when it is missing or not text.
std::string text_of(const Json& object, const char* key) {
    if (!object.is_object()) return {};
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string{};
}

long long count_of(const Json& usage, const char* key) {
    if (!usage.is_object()) return 0;
    const auto found = usage.find(key);
    return found != usage.end() && found->is_number_integer() ? found->get<long long>() : 0;
}

const Json& member(const Json& object, const char* key) {
    static const Json none;
    if (!object.is_object()) return none;
    const auto found = object.find(key);
    return found != object.end() ? *found : none;
}

// Service messages may quote the key back; it never reaches our errors.
std::string without_key(std::string message, const std::string& api_key) {
    if (api_key.empty()) return message;
    for (size_t at = message.find(api_key); at != std::string::npos; at = message.find(api_key, at)) {
        message.replace(at, api_key.size(), "[key]");
    }
    return message;
}

// The service's own message from an error body ({"error": {"message": ...}}).
std::string service_message(const std::string& body) {
    try {
        const Json data = json::loads(body);
        std::string message = text_of(member(data, "error"), "message");
        if (message.empty()) message = text_of(data, "message");
        return message;
    } catch (const ValueError&) {
        return {};
    }
}

std::unique_ptr<http::Response> send_create_response(const OpenAIProvider::Client& client, std::string body,
                                                     bool stream) {
    auto response = std::make_unique<http::Response>(http::Request{
        .method = "POST",
        .url = client.base_url + "/responses",
        .headers = {{"Authorization", "Bearer " + client.api_key},
                    {"Content-Type", "application/json"},
                    {"Accept", stream ? "text/event-stream" : "application/json"}},
        .body = std::move(body),
        .follow_redirects = false,
        .idle_timeout = client.inactivity_timeout,
    });
    if (!response->ok()) {
        const int status = response->status();
        throw LLMError("The model service answered HTTP " + std::to_string(status) + ": " +
                           service_error_message(response->read_all(), client.api_key),
                       status);
    }
    return response;
}

// One streamed call: prepared until the first draw, then reading events only
// inside draws, until finished or failed.
class ResponsesStream : public DeltaStream {
public:
    ResponsesStream(ClientPtr client, std::string body, std::string model, StreamCallback on_delta)
        : client_(std::move(client)), body_(std::move(body)), on_delta_(std::move(on_delta)) {
        result_.model = std::move(model);
    }

    std::optional<std::string> next() override {
        if (phase_ == Phase::finished || phase_ == Phase::failed) return std::nullopt;
        try {
            return advance();
        } catch (...) {
            phase_ = Phase::failed;
            response_.reset();
            throw;
        }
    }

    const LLMResponse& result() const override {
        if (phase_ != Phase::finished)
            throw Error("the streamed model call has no result: it was not drawn to its end");
        return result_;
    }

private:
    enum class Phase { prepared, reading, finished, failed };

    std::optional<std::string> advance() {
        if (handed_delta_) {
            const std::string delta = std::move(*handed_delta_);
            handed_delta_.reset();
            if (on_delta_) on_delta_(delta, false);
        }
        if (phase_ == Phase::prepared) {
            response_ = send_create_response(*client_, std::move(body_), true);
            phase_ = Phase::reading;
        }
        while (true) {
            while (events_.empty()) {
                const auto bytes = response_->read_some();
                if (!bytes) return finish();
                for (auto& event : parser_.feed(*bytes)) events_.push_back(std::move(event));
            }
            const std::string data = std::move(events_.front());
            events_.pop_front();
            if (auto delta = handle_event(data)) {
                handed_delta_ = *delta;
                return delta;
            }
        }
    }

    // Handles one event; returns the text delta it carries, if any.
    std::optional<std::string> handle_event(const std::string& data) {
        if (data == "[DONE]") return std::nullopt;
        const Json event = json::loads(data);
        const std::string type = text_of(event, "type");
        if (type == "response.output_text.delta") {
            const std::string delta = text_of(event, "delta");
            result_.text += delta;
            return delta;
        }
        if (type == "response.output_item.added") {
            const Json& item = member(event, "item");
            if (text_of(item, "type") == "function_call") {
                announce_call(text_of(item, "id"),
                              ToolCall{.call_id = text_of(item, "call_id"), .name = text_of(item, "name")});
            }
        } else if (type == "response.function_call_arguments.delta") {
            if (ToolCall* call = find_call(text_of(event, "item_id"))) call->arguments += text_of(event, "delta");
        } else if (type == "response.function_call_arguments.done") {
            if (ToolCall* call = find_call(text_of(event, "item_id"))) call->arguments = text_of(event, "arguments");
        } else if (type == "response.output_item.done") {
            if (event.contains("item")) result_.output_items.push_back(event["item"]);
        } else if (type == "response.completed" || type == "response.incomplete") {
            // An incomplete response (an output limit reached) is still a finished one.
            usage_ = member(member(event, "response"), "usage");
            completed_ = true;
            if (on_delta_) on_delta_(std::string{}, true);
        } else if (type == "response.failed") {
            fail(text_of(member(member(event, "response"), "error"), "message"));
        } else if (type == "error") {
            std::string message = text_of(event, "message");
            if (message.empty()) message = text_of(member(event, "error"), "message");
            fail(message);
        }
        return std::nullopt;
    }

    [[noreturn]] void fail(std::string message) {
        if (message.empty()) message = "no message";
        throw LLMError("The model service failed the response: " + without_key(message, client_->api_key));
    }

    void announce_call(const std::string& item_id, ToolCall call) {
        if (ToolCall* existing = find_call(item_id)) {
            *existing = std::move(call);
        } else {
            calls_.emplace_back(item_id, std::move(call));
        }
    }

    ToolCall* find_call(const std::string& item_id) {
        for (auto& [id, call] : calls_) {
            if (id == item_id) return &call;
        }
        return nullptr;
    }

    std::optional<std::string> finish() {
        response_.reset();
        if (!completed_) {
            throw LLMError("The model service's stream ended before the response was complete");
        }
        result_.tokens_input = count_of(usage_, "input_tokens");
        result_.tokens_output = count_of(usage_, "output_tokens");
        for (auto& [id, call] : calls_) result_.tool_calls.push_back(std::move(call));
        calls_.clear();
        phase_ = Phase::finished;
        return std::nullopt;
    }

    ClientPtr client_;
    std::string body_;
    StreamCallback on_delta_;
    Phase phase_ = Phase::prepared;
    std::unique_ptr<http::Response> response_;
    SseParser parser_;
    std::deque<std::string> events_;                       // parsed, not yet handled
    std::optional<std::string> handed_delta_;              // given to the caller, callback due at the next draw
    std::vector<std::pair<std::string, ToolCall>> calls_;  // by output item id, in announcement order
    Json usage_;
    bool completed_ = false;
    LLMResponse result_;
};

}  // namespace

std::string service_error_message(const std::string& body, const std::string& api_key) {
    std::string message = service_message(body);
    if (message.empty()) message = "no message";
    return without_key(std::move(message), api_key);
}

OpenAIProvider::OpenAIProvider(std::string api_key, std::string base_url,
                               std::chrono::milliseconds inactivity_timeout) {
    while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
    client_ = std::make_shared<const Client>(Client{std::move(api_key), std::move(base_url), inactivity_timeout});
}

Json OpenAIProvider::build_input(const std::vector<Message>& messages) {
    Json input = Json::array();
    for (const Message& message : messages) {
        Json entry = Json::object();
        entry["role"] = message.role;
        std::visit([&entry](const auto& content) { entry["content"] = content; }, message.content);
        input.push_back(std::move(entry));
    }
    return input;
}

std::string OpenAIProvider::build_request_body(const std::vector<Message>& messages, const std::string& model,
                                               const std::optional<std::string>& system_prompt,
                                               const std::optional<std::vector<Json>>& tools,
                                               const std::optional<std::vector<Json>>& extra_input, bool stream) {
    Json input = build_input(messages);
    if (extra_input) {
        for (const Json& item : *extra_input) input.push_back(item);
    }
    Json body = Json::object();
    body["model"] = model;
    body["input"] = std::move(input);
    body["instructions"] = system_prompt ? Json(*system_prompt) : Json(nullptr);
    if (tools && !tools->empty()) body["tools"] = *tools;
    if (stream) body["stream"] = true;
    return json::dumps(body);
}

LLMResponse OpenAIProvider::complete(const std::vector<Message>& messages, const std::string& model,
                                     const std::optional<std::string>& system_prompt,
                                     const std::optional<std::vector<Json>>& tools,
                                     const std::optional<std::vector<Json>>& extra_input) {
    auto response = send_create_response(
        *client_, build_request_body(messages, model, system_prompt, tools, extra_input, false), false);
    const Json data = json::loads(response->read_all());
    if (text_of(data, "status") == "failed") {
        std::string message = text_of(member(data, "error"), "message");
        if (message.empty()) message = "no message";
        throw LLMError("The model service failed the response: " + without_key(message, client_->api_key));
    }
    LLMResponse result{.text = {}, .model = model};
    const Json& output = member(data, "output");
    if (output.is_array()) {
        for (const Json& item : output) {
            if (text_of(item, "type") != "message") continue;
            const Json& parts = member(item, "content");
            if (!parts.is_array()) continue;
            for (const Json& part : parts) {
                if (text_of(part, "type") == "output_text") result.text += text_of(part, "text");
            }
        }
    }
    const Json& usage = member(data, "usage");
    result.tokens_input = count_of(usage, "input_tokens");
    result.tokens_output = count_of(usage, "output_tokens");
    return result;
}

std::unique_ptr<DeltaStream> OpenAIProvider::stream(const std::vector<Message>& messages, const std::string& model,
                                                    const std::optional<std::string>& system_prompt,
                                                    StreamCallback on_delta,
                                                    const std::optional<std::vector<Json>>& tools,
                                                    const std::optional<std::vector<Json>>& extra_input) {
    // Building the body here keeps the caller's lists out of the lazy state;
    // nothing is sent until the first draw.
    return std::make_unique<ResponsesStream>(
        client_, build_request_body(messages, model, system_prompt, tools, extra_input, true), model,
        std::move(on_delta));
}

bool OpenAIProvider::is_available() const { return client_ != nullptr; }

}  // namespace quillora::llm
