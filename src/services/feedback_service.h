#pragma once

#include "core/json.h"

#include <chrono>
#include <optional>
#include <string>

// A rated session sent to the maker as feedback: the packet (SessionPackager)
// and its upload (FeedbackClient). The packet carries the transcript and the
// questions and answers word for word.
namespace quillora {

inline constexpr const char* FEEDBACK_URL_VARIABLE = "QUILLORA_FEEDBACK_URL";
inline constexpr const char* DEFAULT_FEEDBACK_URL = "https://api.quillora.app/api/feedback";
// The post runs on the GUI thread, so it may not wait for long.
inline constexpr std::chrono::seconds FEEDBACK_TIMEOUT{10};

class FeedbackClient {
public:
    // The endpoint is `server_url` when it is given and not empty, else
    // QUILLORA_FEEDBACK_URL when it is present (even empty), else the maker's.
    explicit FeedbackClient(const std::optional<std::string>& server_url = std::nullopt);

    // Posts the packet as JSON with the maker's key and returns true for a
    // status from 200 to 299. Everything else throws: a failed transfer, an
    // error status, an endpoint that is no address, and a missing key (then
    // nothing is sent). Redirects are not followed.
    bool submit(const Json& package) const;

    const std::string& url() const { return _url; }

private:
    std::string _url;
};

}  // namespace quillora
