#include "services/embeddings/tokenizer/pattern.h"

#include "core/error.h"
#include "services/embeddings/tokenizer/unicode.h"

#include <oniguruma.h>

#include <mutex>
#include <optional>

namespace quillora::tokenizer {

namespace {

void initialize_oniguruma() {
    static std::once_flag once;
    std::call_once(once, [] {
        OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
        onig_initialize(encodings, 1);
    });
}

struct RegionDeleter {
    void operator()(OnigRegion* region) const { onig_region_free(region, 1); }
};

}  // namespace

struct Regex::Compiled {
    regex_t* regex = nullptr;
};

Regex::Regex(std::string_view pattern) : compiled_(std::make_unique<Compiled>()) {
    initialize_oniguruma();
    OnigErrorInfo info{};
    const auto* begin = reinterpret_cast<const OnigUChar*>(pattern.data());
    const int status = onig_new(&compiled_->regex, begin, begin + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                                ONIG_SYNTAX_DEFAULT, &info);
    if (status != ONIG_NORMAL) {
        OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
        onig_error_code_to_str(message, status, &info);
        throw ValueError("invalid regular expression \"" + std::string(pattern) +
                         "\": " + reinterpret_cast<char*>(message));
    }
}

Regex::~Regex() {
    if (compiled_ && compiled_->regex) onig_free(compiled_->regex);
}

std::vector<Span> Regex::find_matches(std::string_view text, bool invert) const {
    if (text.empty()) return {{0, 0, invert}};
    std::unique_ptr<OnigRegion, RegionDeleter> region(onig_region_new());
    const auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
    const auto* end = begin + text.size();
    std::vector<Span> spans;
    std::size_t previous = 0;
    std::size_t search_from = 0;
    std::optional<std::size_t> last_match_end;
    while (search_from <= text.size()) {
        onig_region_clear(region.get());
        const int found =
            onig_search(compiled_->regex, begin, end, begin + search_from, end, region.get(), ONIG_OPTION_NONE);
        if (found == ONIG_MISMATCH) break;
        if (found < 0) throw Error("regular expression search failed");
        const auto start = static_cast<std::size_t>(region->beg[0]);
        const auto stop = static_cast<std::size_t>(region->end[0]);
        if (start == stop && last_match_end == stop) {
            search_from +=
                search_from < text.size() ? unicode::sequence_length(static_cast<unsigned char>(text[search_from])) : 1;
            continue;
        }
        search_from = stop;
        last_match_end = stop;
        if (previous != start) spans.push_back({previous, start, invert});
        spans.push_back({start, stop, !invert});
        previous = stop;
    }
    if (previous != text.size()) spans.push_back({previous, text.size(), invert});
    return spans;
}

std::string Regex::escape(std::string_view literal) {
    static constexpr std::string_view meta = "\\.+*?()|[]{}^$#&-~";
    std::string out;
    out.reserve(literal.size() * 2);
    for (const char c : literal) {
        if (meta.find(c) != std::string_view::npos) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

}  // namespace quillora::tokenizer
