// libFuzzer entry for the HTML tokenizer, the reference decoder and the page
// decoding: no crash, no undefined behaviour, no runaway time on any input.
#include "core/text.h"
#include "services/brains/html.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

class Checker : public quillora::html::TokenHandler {
public:
    void handle_starttag(const std::string& tag, const quillora::html::Attributes& attributes) override {
        if (tag.empty()) std::abort();
        for (const auto& attribute : attributes) {
            if (attribute.value) consumed += attribute.value->size();
        }
    }
    void handle_endtag(const std::string& tag) override {
        if (tag.empty()) std::abort();
    }
    void handle_data(const std::string& data) override {
        if (data.empty()) std::abort();
        consumed += data.size();
    }

    std::size_t consumed = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    Checker checker;
    quillora::html::tokenize(input, checker);
    const std::string unescaped = quillora::html::unescape(input);
    if (quillora::text::is_valid_utf8(input) && !quillora::text::is_valid_utf8(unescaped)) std::abort();
    // The first line, when there is one, serves as the Content-Type header.
    const std::size_t line_end = input.find('\n');
    const auto content_type =
        line_end == std::string_view::npos ? std::nullopt : std::optional<std::string>(input.substr(0, line_end));
    const std::string page = quillora::html::decode_page(input, content_type);
    if (!quillora::text::is_valid_utf8(page)) std::abort();
    return 0;
}
