#include "services/llm/service.h"

namespace quillora::llm {

LLMService::LLMService(database::Database* db, SecretsStore& store, std::string base_url)
    : db_(db), store_(store), base_url_(std::move(base_url)) {}

LLMProvider& LLMService::get_provider(const std::string& name) {
    std::lock_guard lock(providers_mutex_);
    auto found = providers_.find(name);
    if (found == providers_.end()) found = providers_.emplace(name, create_provider(name)).first;
    return *found->second;
}

LLMResponse LLMService::complete(const std::vector<Message>& messages, const std::optional<std::string>& system_prompt,
                                 const std::optional<std::vector<Json>>& tools,
                                 const std::optional<std::vector<Json>>& extra_input) {
    return get_provider("openai").complete(messages, DEFAULT_MODEL, system_prompt, tools, extra_input);
}

std::unique_ptr<DeltaStream> LLMService::stream(const std::vector<Message>& messages,
                                                const std::optional<std::string>& system_prompt,
                                                StreamCallback on_delta, const std::optional<std::vector<Json>>& tools,
                                                const std::optional<std::vector<Json>>& extra_input) {
    return get_provider("openai").stream(messages, DEFAULT_MODEL, system_prompt, std::move(on_delta), tools,
                                         extra_input);
}

std::unique_ptr<LLMProvider> LLMService::create_provider(const std::string& name) {
    std::string api_key = get_api_key();
    if (name == "openai") return std::make_unique<OpenAIProvider>(std::move(api_key), base_url_);
    throw ValueError("Unknown provider: " + name);
}

std::string LLMService::get_api_key() { return store_.get(OPENAI_API_KEY).value_or(std::string{}); }

}  // namespace quillora::llm
