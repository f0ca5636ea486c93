#include "services/files/gitignore.h"

#include "core/text.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace quillora::gitignore {

namespace {

constexpr char32_t SLASH = U'/';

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
    static constexpr std::array<std::string_view, 12> names = {"alnum", "alpha", "blank", "cntrl", "digit", "graph",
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
    if (!body.empty() && body.back() == SLASH) {
        dir_only_ = true;
        body.remove_suffix(1);
    }
    anchored_ = body.find(SLASH) != std::u32string_view::npos;
    if (!body.empty() && body.front() == SLASH) body.remove_prefix(1);
    if (body.empty()) return;
    valid_ = compile(body);
    // Files of many patterns keep them all: no room to spare in each.
    tokens_.shrink_to_fit();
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
            const bool starts_segment = i == 0 || body[i - 1] == SLASH;
            const bool at_end = run_end == n;
            std::size_t slash_length = 0;
            if (run_end < n && body[run_end] == SLASH) {
                slash_length = 1;
            } else if (run_end + 1 < n && body[run_end] == U'\\' && body[run_end + 1] == SLASH) {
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
    tokens_.push_back({Kind::Class, 0, static_cast<std::uint32_t>(classes_.size())});
    classes_.push_back(std::move(cls));
    i = j + 1;
    return true;
}

void Pattern::close_over_empty(char* states) const {
    for (std::size_t i = 0; i < tokens_.size(); ++i) {
        if (!states[i]) continue;
        const Kind kind = tokens_[i].kind;
        if (kind == Kind::Star || kind == Kind::DoubleStar || kind == Kind::DirsEntry) states[i + 1] = 1;
        if (kind == Kind::DirsEntry) states[i + 2] = 1;
    }
}

template <typename OnBoundary>
void Pattern::run(std::u32string_view text, bool trailing_slash, OnBoundary&& on_boundary) const {
    // The two state rows live on the stack for patterns of ordinary length,
    // so that a test allocates nothing.
    constexpr std::size_t STACK_STATES = 256;
    const std::size_t m = tokens_.size();
    char stack_rows[2 * STACK_STATES];
    thread_local std::vector<char> heap_rows;
    char* states = stack_rows;
    if (m + 1 > STACK_STATES) {
        heap_rows.resize(2 * (m + 1));
        states = heap_rows.data();
    }
    char* next = states + m + 1;
    std::fill(states, states + m + 1, 0);
    states[0] = 1;
    close_over_empty(states);
    const std::size_t steps = text.size() + (trailing_slash ? 1 : 0);
    for (std::size_t step = 0; step < steps; ++step) {
        const char32_t c = step < text.size() ? text[step] : SLASH;
        if (c == SLASH && on_boundary(states[m] != 0, false)) return;
        std::fill(next, next + m + 1, 0);
        bool alive = false;
        for (std::size_t i = 0; i < m; ++i) {
            if (!states[i]) continue;
            const Token& token = tokens_[i];
            switch (token.kind) {
                case Kind::Literal:
                    if (c == token.literal) next[i + 1] = 1;
                    break;
                case Kind::AnyChar:
                    if (c != SLASH) next[i + 1] = 1;
                    break;
                case Kind::Class:
                    if (c != SLASH && classes_[token.class_index].contains(c)) next[i + 1] = 1;
                    break;
                case Kind::Star:
                    if (c != SLASH) next[i] = 1;
                    break;
                case Kind::DoubleStar:
                    next[i] = 1;
                    break;
                case Kind::DirsEntry:
                    break;
                case Kind::DirsLoop:
                    next[i] = 1;
                    if (c == SLASH) next[i + 1] = 1;
                    break;
            }
        }
        close_over_empty(next);
        for (std::size_t i = 0; i <= m && !alive; ++i) alive = next[i] != 0;
        if (!alive) return;
        std::swap(states, next);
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
    bool possible = false;
    run(path, true, [&](bool accepted, bool at_end) {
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
        run(path, false, check);
        return matched;
    }
    std::size_t start = 0;
    while (!matched) {
        const std::size_t slash = path.find(SLASH, start);
        const bool is_last = slash == std::u32string_view::npos;
        const auto component = path.substr(start, is_last ? std::u32string_view::npos : slash - start);
        run(component, false, [&](bool accepted, bool) { return check(accepted, is_last); });
        if (is_last) break;
        start = slash + 1;
    }
    return matched;
}

Pattern::Literals Pattern::literals() const {
    // "**/name" matches wherever a name of the path matches "name", when
    // "name" cannot reach across a "/".
    std::size_t first = 0;
    bool by_name = !anchored_;
    if (anchored_ && tokens_.size() > 2 && tokens_[0].kind == Kind::DirsEntry && tokens_[1].kind == Kind::DirsLoop) {
        by_name = std::none_of(tokens_.begin() + 2, tokens_.end(), [](const Token& token) {
            return token.kind == Kind::DoubleStar || token.kind == Kind::DirsEntry || token.kind == Kind::DirsLoop ||
                   (token.kind == Kind::Literal && token.literal == SLASH);
        });
        if (by_name) first = 2;
    }
    Literals literals{by_name, false, {}, {}};
    std::size_t i = first;
    while (i < tokens_.size() && tokens_[i].kind == Kind::Literal) literals.prefix += tokens_[i++].literal;
    literals.all_literal = i == tokens_.size();
    if (literals.all_literal) return literals;
    std::size_t j = tokens_.size();
    while (j > i && tokens_[j - 1].kind == Kind::Literal) --j;
    for (std::size_t k = j; k < tokens_.size(); ++k) literals.suffix += tokens_[k].literal;
    return literals;
}

// ------------------------------------------------------------------ IgnoreSpec

namespace {

// Whether `key` sorts before `folder` followed by "/".
bool before_folder_slash(std::u32string_view key, std::u32string_view folder) {
    const std::size_t n = std::min(key.size(), folder.size());
    const int order = key.substr(0, n).compare(folder.substr(0, n));
    if (order != 0) return order < 0;
    if (key.size() <= folder.size()) return true;
    return key[n] < SLASH;
}

bool starts_with_folder_slash(std::u32string_view key, std::u32string_view folder) {
    return key.size() > folder.size() && key.substr(0, folder.size()) == folder && key[folder.size()] == SLASH;
}

}  // namespace

IgnoreSpec IgnoreSpec::from_text(std::string_view raw) {
    std::string text = text::drop_invalid_utf8(raw);
    std::string_view rest = text;
    if (rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);
    IgnoreSpec spec;
    std::vector<Placement> placements;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        Pattern pattern(rest.substr(0, end));
        if (pattern.usable()) {
            spec.patterns_.push_back(std::move(pattern));
            placements.push_back(spec.place(static_cast<std::uint32_t>(spec.patterns_.size() - 1)));
        }
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    // The keys' text is complete now, so the tables may point into it.
    spec.build_index(placements);
    return spec;
}

IgnoreSpec::Placement IgnoreSpec::place(std::uint32_t i) {
    const Pattern& pattern = patterns_[i];
    Pattern::Literals literals = pattern.literals();
    auto keyed = [&](Bucket bucket, std::u32string_view key) {
        Placement placement{bucket, keys_.size(), key.size()};
        keys_.insert(keys_.end(), key.begin(), key.end());
        return placement;
    };
    if (literals.by_name) {
        // Tried on every name, so it may match below any folder.
        if (pattern.negated()) last_negation_anywhere_ = i;
        if (literals.all_literal) return keyed(Bucket::ExactName, literals.prefix);
        // The longer literal end selects fewer names.
        if (!literals.prefix.empty() && literals.prefix.size() >= literals.suffix.size()) {
            return keyed(Bucket::NamePrefix, literals.prefix);
        }
        if (!literals.suffix.empty()) return keyed(Bucket::Suffix, literals.suffix);
        return {Bucket::OtherName};
    }
    // Tried on the path from its start: the literal folders it starts with,
    // and the literal end of the last name it matches.
    const std::size_t folder_end = literals.all_literal ? std::u32string::npos : literals.prefix.rfind(SLASH);
    const std::u32string folders = folder_end == std::u32string::npos ? U"" : literals.prefix.substr(0, folder_end + 1);
    const std::size_t last_slash = literals.suffix.rfind(SLASH);
    const std::u32string name_end =
        last_slash == std::u32string::npos ? literals.suffix : literals.suffix.substr(last_slash + 1);
    if (pattern.negated()) {
        if (literals.all_literal)
            negations_by_folder_.emplace_back(literals.prefix + U"/", i);
        else if (!folders.empty())
            negations_by_folder_.emplace_back(folders, i);
        else
            other_negations_.push_back(i);
    }
    if (literals.all_literal) return keyed(Bucket::ExactPath, literals.prefix);
    if (!name_end.empty() && name_end.size() >= folders.size()) return keyed(Bucket::Suffix, name_end);
    if (!folders.empty()) return keyed(Bucket::PathFolder, folders);
    return {Bucket::OtherPath};
}

void IgnoreSpec::push(std::uint32_t& head, std::uint32_t i) {
    next_[i] = head;
    head = i;
}

void IgnoreSpec::build_index(const std::vector<Placement>& placements) {
    next_.assign(patterns_.size(), NONE);
    auto into = [&](Table& table, const Placement& placement, std::uint32_t i) {
        const std::u32string_view key(keys_.data() + placement.key_begin, placement.key_size);
        push(table.try_emplace(key, NONE).first->second, i);
    };
    auto into_lengths = [&](LengthTable& table, const Placement& placement, std::uint32_t i) {
        into(table.heads, placement, i);
        const auto at = std::lower_bound(table.lengths.begin(), table.lengths.end(), placement.key_size);
        if (at == table.lengths.end() || *at != placement.key_size) table.lengths.insert(at, placement.key_size);
    };
    // Sized once: a file of many patterns would otherwise rehash its tables again and again.
    auto count = [&](Bucket bucket) {
        return static_cast<std::size_t>(std::count_if(placements.begin(), placements.end(),
                                                      [&](const Placement& p) { return p.bucket == bucket; }));
    };
    exact_names_.reserve(count(Bucket::ExactName));
    name_prefixes_.heads.reserve(count(Bucket::NamePrefix));
    suffixes_.heads.reserve(count(Bucket::Suffix));
    exact_paths_.reserve(count(Bucket::ExactPath));
    path_folders_.reserve(count(Bucket::PathFolder));
    for (std::uint32_t i = 0; i < placements.size(); ++i) {
        const Placement& placement = placements[i];
        switch (placement.bucket) {
            case Bucket::ExactName:
                into(exact_names_, placement, i);
                break;
            case Bucket::NamePrefix:
                into_lengths(name_prefixes_, placement, i);
                break;
            case Bucket::Suffix:
                into_lengths(suffixes_, placement, i);
                break;
            case Bucket::OtherName:
                push(other_names_, i);
                break;
            case Bucket::ExactPath:
                into(exact_paths_, placement, i);
                break;
            case Bucket::PathFolder:
                into(path_folders_, placement, i);
                break;
            case Bucket::OtherPath:
                push(other_paths_, i);
                break;
        }
    }
    std::sort(negations_by_folder_.begin(), negations_by_folder_.end());
}

template <typename Visit>
void IgnoreSpec::for_each_candidate_list(std::u32string_view path, Visit&& visit) const {
    auto look_up = [&](const Table& table, std::u32string_view text) {
        const auto found = table.find(text);
        if (found != table.end()) visit(found->second);
    };
    // Patterns tried on each name of the path, and those that end a name.
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find(SLASH, start);
        const std::u32string_view name = path.substr(start, slash == std::u32string_view::npos ? slash : slash - start);
        look_up(exact_names_, name);
        for (const std::size_t length : name_prefixes_.lengths) {
            if (length > name.size()) break;
            look_up(name_prefixes_.heads, name.substr(0, length));
        }
        for (const std::size_t length : suffixes_.lengths) {
            if (length > name.size()) break;
            look_up(suffixes_.heads, name.substr(name.size() - length));
        }
        if (slash == std::u32string_view::npos) break;
        start = slash + 1;
    }
    visit(other_names_);
    // Patterns tried on the path from its start: the path and its folders.
    for (std::size_t end = path.find(SLASH);; end = path.find(SLASH, end + 1)) {
        if (end == std::u32string_view::npos) {
            look_up(exact_paths_, path);
            break;
        }
        look_up(exact_paths_, path.substr(0, end));
        look_up(path_folders_, path.substr(0, end + 1));
    }
    visit(other_paths_);
}

template <typename Decides>
std::int64_t IgnoreSpec::last_deciding(std::u32string_view path, Decides&& decides) const {
    std::int64_t best = -1;
    for_each_candidate_list(path, [&](std::uint32_t head) {
        for (std::uint32_t i = head; i != NONE && static_cast<std::int64_t>(i) > best; i = next_[i]) {
            if (decides(patterns_[i])) {
                best = i;
                break;
            }
        }
    });
    return best;
}

bool IgnoreSpec::ignores(std::u32string_view relative_path) const {
    const std::int64_t last = last_deciding(relative_path, [&](const Pattern& p) { return p.matches(relative_path); });
    return last >= 0 && !patterns_[static_cast<std::size_t>(last)].negated();
}

bool IgnoreSpec::ignores(std::string_view relative_path_utf8) const {
    thread_local std::u32string decoded;
    text::to_code_points(relative_path_utf8, decoded);
    return ignores(std::u32string_view(decoded));
}

bool IgnoreSpec::excludes_folder(std::u32string_view folder) const {
    // The last pattern that decides: one that matches the folder, or a
    // negated one that may match something below it.
    auto decides = [&](const Pattern& p) { return p.negated() ? p.may_match_below(folder) : p.matches_folder(folder); };
    std::int64_t best = std::max(last_deciding(folder, decides), last_negation_anywhere_);
    auto consider = [&](std::uint32_t i) {
        if (static_cast<std::int64_t>(i) > best && patterns_[i].may_match_below(folder)) best = i;
    };
    // Negations starting with a folder of the path, or with folders below it.
    for (std::size_t end = folder.find(SLASH); end != std::u32string_view::npos; end = folder.find(SLASH, end + 1)) {
        const std::u32string_view key = folder.substr(0, end + 1);
        auto at = std::lower_bound(negations_by_folder_.begin(), negations_by_folder_.end(), key,
                                   [](const auto& entry, std::u32string_view k) { return entry.first < k; });
        for (; at != negations_by_folder_.end() && at->first == key; ++at) consider(at->second);
    }
    auto below =
        std::lower_bound(negations_by_folder_.begin(), negations_by_folder_.end(), folder,
                         [](const auto& entry, std::u32string_view f) { return before_folder_slash(entry.first, f); });
    for (; below != negations_by_folder_.end() && starts_with_folder_slash(below->first, folder); ++below) {
        consider(below->second);
    }
    for (auto it = other_negations_.rbegin(); it != other_negations_.rend() && static_cast<std::int64_t>(*it) > best;
         ++it) {
        if (patterns_[*it].may_match_below(folder)) {
            best = *it;
            break;
        }
    }
    return best >= 0 && !patterns_[static_cast<std::size_t>(best)].negated();
}

}  // namespace quillora::gitignore
