#pragma once

#include "core/json.h"
#include "support/http_test_server.h"

#include <string>
#include <vector>

// Scripted streamed answers of the Responses API, for tests that run
// questions against the HTTP test server: one round is a list of events,
// played back as server-sent events.
namespace quillora::testing::responses {

Json text_delta(const std::string& delta, const std::string& item_id = "msg_1");
Json message_item(const std::string& id, const std::string& text);
Json function_call_item(const std::string& id, const std::string& call_id, const std::string& name,
                        const std::string& arguments);
Json item_added(const Json& item);
Json item_done(const Json& item);
Json completed(int input_tokens, int output_tokens);

// A round that streams `text` in the given pieces as one message item.
std::vector<Json> text_round(const std::vector<std::string>& pieces, int input_tokens = 10, int output_tokens = 5);

// A round with an optional text, then one function call per (call id, name,
// arguments), each announced, finished and listed as an output item.
struct Call {
    std::string call_id;
    std::string name;
    std::string arguments;
};
std::vector<Json> tool_round(const std::vector<Call>& calls, const std::string& text = "", int input_tokens = 10,
                             int output_tokens = 5);

// The output items a round's events finish, in order: what the next
// round's request carries back.
std::vector<Json> finished_items(const std::vector<Json>& events);

ScriptedResponse event_stream(const std::vector<Json>& events);

// A whole answer to a call without streaming: one message item holding
// `text`, with its token counts.
ScriptedResponse complete_answer(const std::string& text, int input_tokens = 10, int output_tokens = 5);

}  // namespace quillora::testing::responses
