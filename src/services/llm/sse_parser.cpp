#include "services/llm/sse_parser.h"

namespace quillora::llm {

std::vector<std::string> SseParser::feed(std::string_view bytes) {
    std::vector<std::string> events;
    size_t start = 0;
    while (true) {
        const size_t end = bytes.find('\n', start);
        if (end == std::string_view::npos) {
            partial_line_.append(bytes.substr(start));
            break;
        }
        std::string_view piece = bytes.substr(start, end - start);
        if (partial_line_.empty()) {
            take_line(piece, events);
        } else {
            partial_line_.append(piece);
            const std::string line = std::move(partial_line_);
            partial_line_.clear();
            take_line(line, events);
        }
        start = end + 1;
    }
    return events;
}

void SseParser::take_line(std::string_view line, std::vector<std::string>& events) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
        if (has_data_) events.push_back(std::move(data_));
        data_.clear();
        has_data_ = false;
        return;
    }
    if (line.front() == ':') return;
    const size_t colon = line.find(':');
    const std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field != "data") return;
    if (has_data_) data_.push_back('\n');
    data_.append(value);
    has_data_ = true;
}

}  // namespace quillora::llm
