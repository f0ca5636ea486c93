#include "services/gitignore.h"

#include "core/text.h"

#include <algorithm>
#include <array>

namespace quillora::gitignore {

namespace {

constexpr char32_t kSlash = U'/';

// git trims trailing spaces, but a space preceded by a backslash stays.
std::u32string_view trim_trailing_spaces(std::u32string_view line) {
    std::size_t end = line.size();
    std::size_t last_space = std::u32string_view::npos;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char32_t c = line[i];
        if (c == U' ') {
            if (last_space == std::u32string_view::npos) last_space = i;
            continue;
        }
        if (c == U'\\') {
            ++i;
            if (i >= line.size()) return line;  // a lone trailing backslash: nothing to trim
        }
        last_space = std::u32string_view::npos;
    }
    if (last_space != std::u32string_view::npos) end = last_space;
    return line.substr(0, end);
}

bool ascii_in_named_class(const std::string& name, char32_t c) {
    if (c >= 128) return false;
    const bool upper = c >= U'A' && c <= U'Z';
    const bool lower = c >= U'a' && c <= U'z';
    const bool digit = c >= U'0' && c <= U'9';
    const bool cntrl = c < 32 || c == 127;
    const bool print = c >= 32 && c < 127;
    if (name == "alnum") return upper || lower || digit;
    if (name == "alpha") return upper || lower;
    if (name == "blank") return c == U' ' || c == U'\t';
    if (name == "cntrl") return cntrl;
    if (name == "digit") return digit;
    if (name == "graph") return print && c != U' ';
    if (name == "lower") return lower;
    if (name == "print") return print;
    if (name == "punct") return print && c != U' ' && !upper && !lower && !digit;
    if (name == "space") return c == U' ' || (c >= U'\t' && c <= U'\r');
    if (name == "upper") return upper;
    if (name == "xdigit") return digit || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F');
    return false;
}

bool is_known_class_name(const std::string& name) {
    static constexpr std::array<std::string_view, 12> names = {
        "alnum", "alpha", "blank", "cntrl", "digit", "graph",
        "lower", "print", "punct", "space", "upper", "xdigit"};
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

bool Pattern::CharClass::contains(char32_t c) const {
    bool found = false;
    for (const auto& [lo, hi] : ranges) {
        if (c >= lo && c <= hi) {
            found = true;
            break;
        }
    }
    if (!found) {
        for (const auto& name : named) {
            if (ascii_in_named_class(name, c)) {
                found = true;
                break;
            }
        }
    }
    return found != negated;
}

Pattern::Pattern(std::string_view line) {
    std::u32string decoded = text::to_code_points(line);
    std::u32string_view body = decoded;
    if (!body.empty() && body.back() == U'\r') body.remove_suffix(1);
    if (body.empty() || body.front() == U'#') return;
    body = trim_trailing_spaces(body);
    if (!body.empty() && body.front() == U'!') {
        negated_ = true;
        body.remove_prefix(1);
    }
    if (!body.empty() && body.back() == kSlash) {
        dir_only_ = true;
        body.remove_suffix(1);
    }
    anchored_ = body.find(kSlash) != std::u32string_view::npos;
    if (!body.empty() && body.front() == kSlash) body.remove_prefix(1);
    if (body.empty()) return;
    valid_ = compile(body);
}

bool Pattern::compile(std::u32string_view body) {
    const std::size_t n = body.size();
    std::size_t i = 0;
    while (i < n) {
        const char32_t c = body[i];
        if (c == U'\\') {
            if (i + 1 >= n) return false;
            tokens_.push_back({Kind::Literal, body[i + 1]});
            i += 2;
        } else if (c == U'?') {
            tokens_.push_back({Kind::AnyChar});
            ++i;
        } else if (c == U'[') {
            if (!parse_class(body, i)) return false;
        } else if (c == U'*') {
            std::size_t run_end = i;
            while (run_end < n && body[run_end] == U'*') ++run_end;
            const bool starts_segment = i == 0 || body[i - 1] == kSlash;
            const bool at_end = run_end == n;
            std::size_t slash_length = 0;
            if (run_end < n && body[run_end] == kSlash) {
                slash_length = 1;
            } else if (run_end + 1 < n && body[run_end] == U'\\' && body[run_end + 1] == kSlash) {
                slash_length = 2;
            }
            if (run_end - i >= 2 && starts_segment && at_end) {
                tokens_.push_back({Kind::DoubleStar});
                i = run_end;
            } else if (run_end - i >= 2 && starts_segment && slash_length > 0) {
                // "**/" matches nothing or any run of whole folders.
                tokens_.push_back({Kind::DirsEntry});
                tokens_.push_back({Kind::DirsLoop});
                i = run_end + slash_length;
            } else {
                tokens_.push_back({Kind::Star});
                i = run_end;
            }
        } else {
            tokens_.push_back({Kind::Literal, c});
            ++i;
        }
    }
    return true;
}

// Bracket expressions as git's wildmatch reads them: "!" or "^" negates, a
// "]" right after the opening bracket is a member, "a-z" ranges, backslash
// escapes, "[:name:]" classes. Unclosed or unknown classes make the whole
// pattern invalid.
bool Pattern::parse_class(std::u32string_view body, std::size_t& i) {
    const std::size_t n = body.size();
    CharClass cls;
    std::size_t j = i + 1;
    if (j < n && (body[j] == U'!' || body[j] == U'^')) {
        cls.negated = true;
        ++j;
    }
    char32_t previous = 0;
    bool first = true;
    while (true) {
        if (j >= n) return false;
        char32_t c = body[j];
        if (c == U']' && !first) break;
        first = false;
        if (c == U'\\') {
            ++j;
            if (j >= n) return false;
            c = body[j];
            cls.ranges.emplace_back(c, c);
            previous = c;
        } else if (c == U'-' && previous != 0 && j + 1 < n && body[j + 1] != U']') {
            ++j;
            char32_t high = body[j];
            if (high == U'\\') {
                ++j;
                if (j >= n) return false;
                high = body[j];
            }
            cls.ranges.emplace_back(previous, high);
            previous = 0;
        } else if (c == U'[' && j + 1 < n && body[j + 1] == U':') {
            std::size_t k = j + 2;
            while (k < n && body[k] != U']') ++k;
            if (k >= n) return false;
            if (k < j + 3 || body[k - 1] != U':') {
                // No ":]": the bracket is an ordinary member.
                cls.ranges.emplace_back(U'[', U'[');
                previous = U'[';
            } else {
                std::string name = text::from_code_points(body.substr(j + 2, k - 1 - (j + 2)));
                if (!is_known_class_name(name)) return false;
                cls.named.push_back(std::move(name));
                previous = 0;
                j = k;
            }
        } else {
            cls.ranges.emplace_back(c, c);
            previous = c;
        }
        ++j;
    }
    tokens_.push_back({Kind::Class, 0, classes_.size()});
    classes_.push_back(std::move(cls));
    i = j + 1;
    return true;
}

void Pattern::close_over_empty(std::vector<char>& states) const {
    for (std::size_t i = 0; i < tokens_.size(); ++i) {
        if (!states[i]) continue;
        const Kind kind = tokens_[i].kind;
        if (kind == Kind::Star || kind == Kind::DoubleStar || kind == Kind::DirsEntry) states[i + 1] = 1;
        if (kind == Kind::DirsEntry) states[i + 2] = 1;
    }
}

template <typename OnBoundary>
void Pattern::run(std::u32string_view text, OnBoundary&& on_boundary) const {
    const std::size_t m = tokens_.size();
    std::vector<char> states(m + 1, 0);
    std::vector<char> next(m + 1, 0);
    states[0] = 1;
    close_over_empty(states);
    for (const char32_t c : text) {
        if (c == kSlash && on_boundary(states[m] != 0, false)) return;
        std::fill(next.begin(), next.end(), 0);
        bool alive = false;
        for (std::size_t i = 0; i < m; ++i) {
            if (!states[i]) continue;
            const Token& token = tokens_[i];
            switch (token.kind) {
            case Kind::Literal:
                if (c == token.literal) next[i + 1] = 1;
                break;
            case Kind::AnyChar:
                if (c != kSlash) next[i + 1] = 1;
                break;
            case Kind::Class:
                if (c != kSlash && classes_[token.class_index].contains(c)) next[i + 1] = 1;
                break;
            case Kind::Star:
                if (c != kSlash) next[i] = 1;
                break;
            case Kind::DoubleStar:
                next[i] = 1;
                break;
            case Kind::DirsEntry:
                break;
            case Kind::DirsLoop:
                next[i] = 1;
                if (c == kSlash) next[i + 1] = 1;
                break;
            }
        }
        close_over_empty(next);
        for (const char v : next) alive = alive || v;
        if (!alive) return;
        states.swap(next);
    }
    on_boundary(states[m] != 0, true);
}

bool Pattern::matches(std::u32string_view path) const { return matches_path(path, false); }

bool Pattern::matches_folder(std::u32string_view path) const { return matches_path(path, true); }

bool Pattern::may_match_below(std::u32string_view path) const {
    if (!valid_) return false;
    // An unanchored pattern is tried on every name below the folder.
    if (!anchored_) return true;
    // Otherwise a match below needs the automaton still alive after "path/",
    // or a match of the folder or a parent on the way.
    std::u32string prefix(path);
    prefix.push_back(kSlash);
    bool possible = false;
    run(prefix, [&](bool accepted, bool at_end) {
        possible = accepted || at_end;
        return possible;
    });
    return possible;
}

bool Pattern::matches_path(std::u32string_view path, bool last_is_folder) const {
    if (!valid_) return false;
    bool matched = false;
    // A folder matched by the pattern ignores every file below it, so each
    // parent folder counts as well as the file itself.
    auto check = [&](bool accepted, bool at_end) {
        const bool at_file = at_end && !last_is_folder;
        if (accepted && (!at_file || !dir_only_)) matched = true;
        return matched;
    };
    if (anchored_) {
        run(path, check);
        return matched;
    }
    std::size_t start = 0;
    while (!matched) {
        const std::size_t slash = path.find(kSlash, start);
        const bool is_file = slash == std::u32string_view::npos;
        const auto component = path.substr(start, is_file ? std::u32string_view::npos : slash - start);
        run(component, [&](bool accepted, bool) { return check(accepted, is_file); });
        if (is_file) break;
        start = slash + 1;
    }
    return matched;
}

IgnoreSpec IgnoreSpec::from_text(std::string_view raw) {
    std::string text = text::drop_invalid_utf8(raw);
    std::string_view rest = text;
    if (rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);
    IgnoreSpec spec;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        Pattern pattern(rest.substr(0, end));
        if (pattern.usable()) spec.patterns_.push_back(std::move(pattern));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return spec;
}

bool IgnoreSpec::ignores(std::u32string_view relative_path) const {
    for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
        if (it->matches(relative_path)) return !it->negated();
    }
    return false;
}

bool IgnoreSpec::ignores(std::string_view relative_path_utf8) const {
    return ignores(text::to_code_points(relative_path_utf8));
}

bool IgnoreSpec::excludes_folder(std::u32string_view relative_folder) const {
    for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
        if (it->negated()) {
            if (it->may_match_below(relative_folder)) return false;
        } else if (it->matches_folder(relative_folder)) {
            return true;
        }
    }
    return false;
}

}  // namespace quillora::gitignore
