#pragma once

#include "services/llm/interfaces.h"
#include "services/llm/openai_provider.h"
#include "services/secrets.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace quillora::database {
class Database;
}

namespace quillora::llm {

inline constexpr const char* DEFAULT_MODEL = "gpt-5-chat-latest";

// The one entry point for model calls. Fixes the model, creates one provider
// per provider name at first use and keeps it; creating the provider is when
// the API key is read from the secret store, once for the service's life.
// Each question makes a service of its own; the process's store answers it
// from memory once the key has been read, so no question waits for the
// keychain, and a key stored since is the one the next question gets.
class LLMService {
public:
    // Reads nothing and creates no provider. `db` is kept, never used here;
    // `store` and `base_url` are where the key comes from and where requests go.
    explicit LLMService(database::Database* db, SecretsStore& store = secrets(),
                        std::string base_url = OPENAI_BASE_URL);

    // The provider of `name`, created (and the key read) on its first request.
    // An unknown name throws ValueError "Unknown provider: <name>" after the
    // key was read, and nothing is kept.
    LLMProvider& get_provider(const std::string& name = "openai");

    LLMResponse complete(const std::vector<Message>& messages,
                         const std::optional<std::string>& system_prompt = std::nullopt,
                         const std::optional<std::vector<Json>>& tools = std::nullopt,
                         const std::optional<std::vector<Json>>& extra_input = std::nullopt);

    // The provider is obtained (and on the first call the key read) here,
    // before the first draw; the request goes out at the first draw.
    std::unique_ptr<DeltaStream> stream(const std::vector<Message>& messages,
                                        const std::optional<std::string>& system_prompt = std::nullopt,
                                        StreamCallback on_delta = {},
                                        const std::optional<std::vector<Json>>& tools = std::nullopt,
                                        const std::optional<std::vector<Json>>& extra_input = std::nullopt);

    database::Database* db() const { return db_; }

private:
    std::unique_ptr<LLMProvider> create_provider(const std::string& name);
    // The stored key, or the empty text when none (or an empty one) is stored.
    std::string get_api_key();

    database::Database* db_;
    SecretsStore& store_;
    std::string base_url_;
    // The application-wide service is called from several worker threads.
    std::mutex providers_mutex_;
    std::map<std::string, std::unique_ptr<LLMProvider>> providers_;
};

}  // namespace quillora::llm
