#pragma once

#include "core/error.h"
#include "services/llm/interfaces.h"

#include <chrono>
#include <memory>
#include <string>

namespace quillora::llm {

inline constexpr const char* OPENAI_BASE_URL = "https://api.openai.com/v1";
// How the vendor's API keys begin; the key fields show it as their placeholder.
inline constexpr const char* OPENAI_API_KEY_PREFIX = "sk-";

// No byte from the service for this long ends a call with an error.
inline constexpr std::chrono::seconds INACTIVITY_TIMEOUT{120};

// A call the model service refused or failed: an error status (`status`
// set), or a stream that reported a failure or ended before the response was
// complete (`status` 0). The message is the service's own, never the key.
class LLMError : public Error {
public:
    LLMError(const std::string& message, int status = 0) : Error(message), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

// The service's own message from an error answer of any OpenAI endpoint
// ({"error": {"message": ...}}), "no message" when the body has none, with
// the key blanked out should the service quote it back.
std::string service_error_message(const std::string& body, const std::string& api_key);

// The OpenAI Responses API: POST <base>/responses with the key as bearer
// token. Holds no conversation state; calls from several threads at once
// share only the client settings, which never change.
class OpenAIProvider : public LLMProvider {
public:
    // Contacts nothing and accepts any key, the empty one included. The base
    // address is fixed by the caller alone: the key must not follow a stray
    // setting to another host.
    explicit OpenAIProvider(std::string api_key, std::string base_url = OPENAI_BASE_URL,
                            std::chrono::milliseconds inactivity_timeout = INACTIVITY_TIMEOUT);

    LLMResponse complete(const std::vector<Message>& messages, const std::string& model,
                         const std::optional<std::string>& system_prompt = std::nullopt,
                         const std::optional<std::vector<Json>>& tools = std::nullopt,
                         const std::optional<std::vector<Json>>& extra_input = std::nullopt) override;

    std::unique_ptr<DeltaStream> stream(const std::vector<Message>& messages, const std::string& model,
                                        const std::optional<std::string>& system_prompt = std::nullopt,
                                        StreamCallback on_delta = {},
                                        const std::optional<std::vector<Json>>& tools = std::nullopt,
                                        const std::optional<std::vector<Json>>& extra_input = std::nullopt) override;

    bool is_available() const override;

    // One {"role", "content"} map per message, content unchanged.
    static Json build_input(const std::vector<Message>& messages);

    // The create-response body: model, input, instructions, tools when there
    // are any, and stream for streamed calls.
    static std::string build_request_body(const std::vector<Message>& messages, const std::string& model,
                                          const std::optional<std::string>& system_prompt,
                                          const std::optional<std::vector<Json>>& tools,
                                          const std::optional<std::vector<Json>>& extra_input, bool stream);

    // What every request is sent with; shared read-only by all calls.
    struct Client {
        std::string api_key;
        std::string base_url;
        std::chrono::milliseconds inactivity_timeout;
    };

private:
    std::shared_ptr<const Client> client_;
};

}  // namespace quillora::llm
