#include "services/feedback_service.h"

#include "core/error.h"
#include "services/http/http_client.h"
#include "services/maker_api_key.h"

#include <cstdlib>

namespace quillora {

namespace {

std::string feedback_endpoint(const std::optional<std::string>& server_url) {
    if (server_url && !server_url->empty()) return *server_url;
    const char* variable = std::getenv(FEEDBACK_URL_VARIABLE);
    return variable != nullptr ? std::string(variable) : std::string(DEFAULT_FEEDBACK_URL);
}

}  // namespace

FeedbackClient::FeedbackClient(const std::optional<std::string>& server_url) : _url(feedback_endpoint(server_url)) {}

bool FeedbackClient::submit(const Json& package) const {
    const std::string& key = maker_api_key::get();
    // The packet holds the user's conversation: it goes nowhere without a key.
    if (key.empty()) throw Error("no key is configured for the feedback endpoint");
    const int status = http::post(_url, json::dumps(package),
                                  {{"Content-Type", "application/json"}, {"X-API-Key", key}}, FEEDBACK_TIMEOUT);
    return status >= 200 && status < 300;
}

}  // namespace quillora
