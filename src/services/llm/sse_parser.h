#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillora::llm {

// Reads a server-sent-event stream fed in pieces of any size. Lines end in LF
// or CRLF; "data:" values (one leading blank dropped) of one event are joined
// by "\n"; lines starting with ":" are comments; a blank line dispatches the
// event. Other fields carry nothing the model service needs and are skipped.
// An event left without its blank line when the stream ends is dropped.
class SseParser {
public:
    // Returns the data of every event completed by `bytes`, in order.
    std::vector<std::string> feed(std::string_view bytes);

private:
    void take_line(std::string_view line, std::vector<std::string>& events);

    std::string partial_line_;
    std::string data_;
    bool has_data_ = false;
};

}  // namespace quillora::llm
