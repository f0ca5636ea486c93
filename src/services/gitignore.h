#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The patterns of one ".gitignore" file, as git documents them: comments and
// blank lines, trailing-space trimming with backslash escapes, "!" negation,
// anchoring by a leading or inner "/", folder-only patterns with a trailing
// "/", and git's wildmatch for "*", "?", "**" and bracket expressions.
//
// Matching runs a small automaton over the path, one character at a time,
// keeping the set of pattern positions still alive, so its cost is bounded
// by path length times pattern length whatever the input; nothing
// backtracks and no regular expression is built from pattern text.
namespace quillora::gitignore {

class Pattern {
public:
    // One line of an ignore file, without its line end. Lines that hold no
    // pattern (blank, comment) give a pattern that matches nothing.
    explicit Pattern(std::string_view line);

    // Whether this pattern matches the file at `path` ("/"-separated,
    // relative to the ignore file's folder) or one of its parent folders.
    bool matches(std::u32string_view path) const;
    // Whether this pattern matches the folder at `path` or one of its parent
    // folders, and so every path below that folder.
    bool matches_folder(std::u32string_view path) const;
    // False only when no path below the folder at `path` can match.
    bool may_match_below(std::u32string_view path) const;

    bool negated() const { return negated_; }

    // False for lines that hold no pattern and for invalid ones (a trailing
    // lone backslash, an unclosed bracket): git never matches those.
    bool usable() const { return valid_; }

private:
    // "**/" is two tokens: DirsEntry, which consumes nothing and may skip the
    // whole group, and DirsLoop, which consumes anything up to and including a "/".
    enum class Kind { Literal, AnyChar, Class, Star, DoubleStar, DirsEntry, DirsLoop };
    struct Token {
        Kind kind;
        char32_t literal = 0;
        std::size_t class_index = 0;
    };
    struct CharClass {
        bool negated = false;
        std::vector<std::pair<char32_t, char32_t>> ranges;
        std::vector<std::string> named;  // "alpha", "digit", ...
        bool contains(char32_t c) const;
    };

    bool compile(std::u32string_view body);
    bool parse_class(std::u32string_view body, std::size_t& i);
    bool step_accepts(const Token& token, char32_t c) const;
    // Runs the automaton over `text`; calls back at every "/" boundary and at
    // the end with whether the text consumed so far is fully matched.
    template <typename OnBoundary>
    void run(std::u32string_view text, OnBoundary&& on_boundary) const;
    void close_over_empty(std::vector<char>& states) const;
    bool matches_path(std::u32string_view path, bool last_is_folder) const;

    std::vector<Token> tokens_;
    std::vector<CharClass> classes_;
    bool valid_ = false;
    bool negated_ = false;
    bool dir_only_ = false;
    bool anchored_ = false;
};

// The compiled patterns of one ignore file. The last pattern that matches a
// path decides whether it is ignored.
class IgnoreSpec {
public:
    // The text of the file; its invalid UTF-8 bytes are dropped and a leading
    // byte-order mark is skipped, as git does.
    static IgnoreSpec from_text(std::string_view text);

    bool ignores(std::u32string_view relative_path) const;
    bool ignores(std::string_view relative_path_utf8) const;
    // Whether every path below the folder `relative_folder` is ignored, so a
    // walk need not enter it: a pattern matches the folder and no later
    // negated pattern can match anything below it.
    bool excludes_folder(std::u32string_view relative_folder) const;

    std::size_t size() const { return patterns_.size(); }

private:
    std::vector<Pattern> patterns_;
};

}  // namespace quillora::gitignore
