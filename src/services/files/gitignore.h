#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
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

    // What an index needs to know: whether the pattern is tried on each
    // name of a path (`by_name`: it has no "/", or only a leading "**/") or
    // on the path from its start, and the literal text it begins and ends
    // with (all of it when `all_literal`).
    struct Literals {
        bool by_name;
        bool all_literal;
        std::u32string prefix;
        std::u32string suffix;
    };
    Literals literals() const;

private:
    // "**/" is two tokens: DirsEntry, which consumes nothing and may skip the
    // whole group, and DirsLoop, which consumes anything up to and including a "/".
    enum class Kind : std::uint8_t { Literal, AnyChar, Class, Star, DoubleStar, DirsEntry, DirsLoop };
    struct Token {
        Kind kind;
        char32_t literal = 0;
        std::uint32_t class_index = 0;
    };
    struct CharClass {
        bool negated = false;
        std::vector<std::pair<char32_t, char32_t>> ranges;
        std::vector<std::string> named;  // "alpha", "digit", ...
        bool contains(char32_t c) const;
    };

    bool compile(std::u32string_view body);
    bool parse_class(std::u32string_view body, std::size_t& i);
    // Runs the automaton over `text` (and a "/" after it when
    // `trailing_slash`); calls back at every "/" boundary and at the end
    // with whether the text consumed so far is fully matched.
    template <typename OnBoundary>
    void run(std::u32string_view text, bool trailing_slash, OnBoundary&& on_boundary) const;
    void close_over_empty(char* states) const;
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
//
// The patterns are indexed by the literal text a matching path must hold, so
// a test reads only the patterns that can match its path (those whose text
// one of its names or its leading folders hold, and those with no literal
// text at all), not every pattern of the file. A test allocates nothing.
class IgnoreSpec {
public:
    // The text of the file; its invalid UTF-8 bytes are dropped and a leading
    // byte-order mark is skipped, as git does.
    static IgnoreSpec from_text(std::string_view text);

    IgnoreSpec() = default;
    // The index refers into the spec's own key text: moved, never copied.
    IgnoreSpec(IgnoreSpec&&) noexcept = default;
    IgnoreSpec& operator=(IgnoreSpec&&) noexcept = default;
    IgnoreSpec(const IgnoreSpec&) = delete;
    IgnoreSpec& operator=(const IgnoreSpec&) = delete;

    bool ignores(std::u32string_view relative_path) const;
    bool ignores(std::string_view relative_path_utf8) const;
    // Whether every path below the folder `relative_folder` is ignored, so a
    // walk need not enter it: a pattern matches the folder and no later
    // negated pattern can match anything below it.
    bool excludes_folder(std::u32string_view relative_folder) const;

    std::size_t size() const { return patterns_.size(); }

private:
    static constexpr std::uint32_t NONE = UINT32_MAX;

    // A list of patterns, the last one first: its head, then `next_` of each.
    struct Hash {
        std::size_t operator()(std::u32string_view s) const { return std::hash<std::u32string_view>{}(s); }
    };
    using Table = std::unordered_map<std::u32string_view, std::uint32_t, Hash>;
    struct LengthTable {
        Table heads;
        std::vector<std::size_t> lengths;  // of the keys, ascending, each once
    };
    enum class Bucket { ExactName, NamePrefix, Suffix, OtherName, ExactPath, PathFolder, OtherPath };
    struct Placement {
        Bucket bucket;
        std::size_t key_begin = 0;  // in keys_
        std::size_t key_size = 0;
    };

    Placement place(std::uint32_t i);
    void build_index(const std::vector<Placement>& placements);
    void push(std::uint32_t& head, std::uint32_t i);
    // Calls `visit` with the head of each list of patterns that may match `path`.
    template <typename Visit>
    void for_each_candidate_list(std::u32string_view path, Visit&& visit) const;
    // The last pattern for which `decides` holds among the candidates, or -1.
    template <typename Decides>
    std::int64_t last_deciding(std::u32string_view path, Decides&& decides) const;

    std::vector<Pattern> patterns_;
    // The text of every key, one after another. A vector, whose storage moves
    // with it, where a short string would be copied and leave the tables behind.
    std::vector<char32_t> keys_;
    std::vector<std::uint32_t> next_;  // by pattern: the earlier pattern of its list
    Table exact_names_;
    LengthTable name_prefixes_;
    LengthTable suffixes_;  // of a name, or of a path's last name
    std::uint32_t other_names_ = NONE;
    Table exact_paths_;
    Table path_folders_;  // by the literal folders a pattern starts with
    std::uint32_t other_paths_ = NONE;
    // Negated patterns, for excludes_folder: the last of those that can match
    // below any folder, and the others by the folders they start with.
    std::int64_t last_negation_anywhere_ = -1;
    std::vector<std::pair<std::u32string, std::uint32_t>> negations_by_folder_;  // sorted
    std::vector<std::uint32_t> other_negations_;
};

}  // namespace quillora::gitignore
