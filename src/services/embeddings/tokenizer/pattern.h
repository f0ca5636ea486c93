#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::tokenizer {

// A byte range [start, end) of a UTF-8 text and whether it is a match.
struct Span {
    std::size_t start = 0;
    std::size_t end = 0;
    bool is_match = false;
};

// A compiled Oniguruma expression (the library's own syntax, UTF-8). Searching
// is const and safe from several threads at once.
class Regex {
public:
    explicit Regex(std::string_view pattern);
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // The text cut into alternating unmatched and matched spans that cover it
    // whole. An empty match right after the previous match is skipped, so an
    // expression that can match nothing still moves on one character at a time.
    std::vector<Span> find_matches(std::string_view text, bool invert = false) const;

    // The expression that matches the literal text.
    static std::string escape(std::string_view literal);

private:
    struct Compiled;
    std::unique_ptr<Compiled> compiled_;
};

}  // namespace quillora::tokenizer
