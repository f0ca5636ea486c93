#pragma once

#include "core/json.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// The vocabulary in which the program talks to a language model: messages
// sent, the outcome of a call, and the provider interface a model service
// implements.
namespace quillora::llm {

// Plain text, or content blocks already in the model service's input form.
using MessageContent = std::variant<std::string, std::vector<Json>>;

struct Message {
    std::string role;
    MessageContent content;

    bool operator==(const Message&) const = default;
};

// A function-tool call the model requested. `arguments` is the model's JSON
// text as produced, possibly empty.
struct ToolCall {
    std::string call_id;
    std::string name;
    std::string arguments;

    bool operator==(const ToolCall&) const = default;
};

struct LLMResponse {
    std::string text;
    std::string model;  // the model asked for, not the one the service reports
    long long tokens_input = 0;
    long long tokens_output = 0;
    std::vector<ToolCall> tool_calls;  // in the order they were first announced
    std::vector<Json> output_items;    // as the service sent them, in the order finished

    bool operator==(const LLMResponse&) const = default;
};

// Progress of a streamed call: (piece, false) per text piece, then once
// ("", true) when the service reports the response complete. An empty
// function stands for no callback.
using StreamCallback = std::function<void(const std::string& delta, bool is_final)>;

// A streamed call: a lazy, single-pass sequence of text deltas whose final
// result is the call's LLMResponse. The request goes out at the first `next`;
// every callback runs on the drawing thread, inside a `next`.
class DeltaStream {
public:
    virtual ~DeltaStream() = default;

    // The next text delta, or none once the sequence is exhausted. A failure
    // is thrown out of the draw during which it happened.
    virtual std::optional<std::string> next() = 0;

    // The final result; available once `next` returned none. Throws Error
    // when the sequence has not been drawn to its end.
    virtual const LLMResponse& result() const = 0;

    // Draws the sequence to its end and returns the final result.
    const LLMResponse& drain();
};

class LLMProvider {
public:
    virtual ~LLMProvider() = default;

    // One blocking model call.
    virtual LLMResponse complete(const std::vector<Message>& messages, const std::string& model,
                                 const std::optional<std::string>& system_prompt = std::nullopt,
                                 const std::optional<std::vector<Json>>& tools = std::nullopt,
                                 const std::optional<std::vector<Json>>& extra_input = std::nullopt) = 0;

    // One streamed model call; only prepares the sequence.
    virtual std::unique_ptr<DeltaStream> stream(const std::vector<Message>& messages, const std::string& model,
                                                const std::optional<std::string>& system_prompt = std::nullopt,
                                                StreamCallback on_delta = {},
                                                const std::optional<std::vector<Json>>& tools = std::nullopt,
                                                const std::optional<std::vector<Json>>& extra_input = std::nullopt) = 0;

    // Whether the provider can make calls.
    virtual bool is_available() const = 0;
};

}  // namespace quillora::llm
