#include "support/responses_stream.h"

namespace quillora::testing::responses {

Json text_delta(const std::string& delta, const std::string& item_id) {
    return {{"type", "response.output_text.delta"}, {"item_id", item_id}, {"delta", delta}};
}

Json message_item(const std::string& id, const std::string& text) {
    return {{"type", "message"},
            {"id", id},
            {"role", "assistant"},
            {"content", Json::array({{{"type", "output_text"}, {"text", text}}})}};
}

Json function_call_item(const std::string& id, const std::string& call_id, const std::string& name,
                        const std::string& arguments) {
    return {{"type", "function_call"}, {"id", id}, {"call_id", call_id}, {"name", name}, {"arguments", arguments}};
}

Json item_added(const Json& item) { return {{"type", "response.output_item.added"}, {"item", item}}; }

Json item_done(const Json& item) { return {{"type", "response.output_item.done"}, {"item", item}}; }

Json completed(int input_tokens, int output_tokens) {
    return {{"type", "response.completed"},
            {"response",
             {{"id", "resp_1"},
              {"status", "completed"},
              {"usage", {{"input_tokens", input_tokens}, {"output_tokens", output_tokens}}}}}};
}

std::vector<Json> text_round(const std::vector<std::string>& pieces, int input_tokens, int output_tokens) {
    std::vector<Json> events;
    std::string text;
    for (const std::string& piece : pieces) {
        events.push_back(text_delta(piece));
        text += piece;
    }
    events.push_back(item_done(message_item("msg_1", text)));
    events.push_back(completed(input_tokens, output_tokens));
    return events;
}

std::vector<Json> tool_round(const std::vector<Call>& calls, const std::string& text, int input_tokens,
                             int output_tokens) {
    std::vector<Json> events;
    if (!text.empty()) {
        events.push_back(text_delta(text));
        events.push_back(item_done(message_item("msg_1", text)));
    }
    int index = 0;
    for (const Call& call : calls) {
        const std::string id = "fc_" + std::to_string(++index);
        events.push_back(item_added(function_call_item(id, call.call_id, call.name, "")));
        events.push_back(
            {{"type", "response.function_call_arguments.done"}, {"item_id", id}, {"arguments", call.arguments}});
        events.push_back(item_done(function_call_item(id, call.call_id, call.name, call.arguments)));
    }
    events.push_back(completed(input_tokens, output_tokens));
    return events;
}

std::vector<Json> finished_items(const std::vector<Json>& events) {
    std::vector<Json> items;
    for (const Json& event : events) {
        if (event.value("type", "") == "response.output_item.done") items.push_back(event["item"]);
    }
    return items;
}

ScriptedResponse event_stream(const std::vector<Json>& events, std::chrono::milliseconds pause) {
    ScriptedResponse response = ScriptedResponse{.status = 200, .framing = ScriptedResponse::Framing::chunked}.header(
        "Content-Type", "text/event-stream");
    if (pause.count() == 0) {
        std::string body;
        for (const Json& event : events) body += "data: " + json::dumps(event) + "\n\n";
        return response.send(body);
    }
    for (const Json& event : events) response.pause(pause).send("data: " + json::dumps(event) + "\n\n");
    return response;
}

ScriptedResponse complete_answer(const std::string& text, int input_tokens, int output_tokens) {
    const Json body = {{"id", "resp_1"},
                       {"status", "completed"},
                       {"output", Json::array({message_item("msg_1", text)})},
                       {"usage", {{"input_tokens", input_tokens}, {"output_tokens", output_tokens}}}};
    return ScriptedResponse{.status = 200}.header("Content-Type", "application/json").send(json::dumps(body));
}

}  // namespace quillora::testing::responses
