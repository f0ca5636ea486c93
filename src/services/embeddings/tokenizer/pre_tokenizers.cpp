#include "services/embeddings/tokenizer/pre_tokenizers.h"

#include "core/error.h"
#include "services/embeddings/tokenizer/config.h"
#include "services/embeddings/tokenizer/pattern.h"
#include "services/embeddings/tokenizer/unicode.h"

#include <algorithm>
#include <array>
#include <functional>

namespace quillora::tokenizer {

namespace {

enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

Behavior behavior_from_text(const std::string& text) {
    if (text == "Removed") return Behavior::Removed;
    if (text == "Isolated") return Behavior::Isolated;
    if (text == "MergedWithPrevious") return Behavior::MergedWithPrevious;
    if (text == "MergedWithNext") return Behavior::MergedWithNext;
    if (text == "Contiguous") return Behavior::Contiguous;
    throw ValueError("tokenizer definition: unsupported split behavior \"" + text + "\"");
}

// Spans of every character that satisfies the predicate, each a match of its own.
template <class Predicate>
std::vector<Span> match_chars(std::string_view text, Predicate matches) {
    if (text.empty()) return {{0, 0, false}};
    std::vector<Span> spans;
    std::size_t last = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        const char32_t c = unicode::next_code_point(text, i);
        if (!matches(c)) continue;
        if (last < at) spans.push_back({last, at, false});
        spans.push_back({at, i, true});
        last = i;
    }
    if (last < text.size()) spans.push_back({last, text.size(), false});
    return spans;
}

// Ranges to keep after applying the delimiter behaviour to the spans.
std::vector<Span> apply_behavior(std::vector<Span> spans, Behavior behavior) {
    std::vector<Span> kept;  // is_match here means "remove"
    bool previous_match = false;
    switch (behavior) {
        case Behavior::Removed:
            return spans;
        case Behavior::Isolated:
            for (Span& span : spans) span.is_match = false;
            return spans;
        case Behavior::Contiguous:
            for (const Span& span : spans) {
                if (span.is_match == previous_match && !kept.empty())
                    kept.back().end = span.end;
                else
                    kept.push_back({span.start, span.end, false});
                previous_match = span.is_match;
            }
            return kept;
        case Behavior::MergedWithPrevious:
            for (const Span& span : spans) {
                if (span.is_match && !previous_match && !kept.empty())
                    kept.back().end = span.end;
                else
                    kept.push_back({span.start, span.end, false});
                previous_match = span.is_match;
            }
            return kept;
        case Behavior::MergedWithNext:
            for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
                if (it->is_match && !previous_match && !kept.empty())
                    kept.back().start = it->start;
                else
                    kept.push_back({it->start, it->end, false});
                previous_match = it->is_match;
            }
            std::reverse(kept.begin(), kept.end());
            return kept;
    }
    return spans;
}

// Replaces every untokenized piece by the pieces `cut` makes of it; empty
// pieces are dropped.
void split_pieces(std::vector<Piece>& pieces, const std::function<std::vector<Piece>(Piece&)>& cut) {
    std::vector<Piece> result;
    result.reserve(pieces.size());
    for (Piece& piece : pieces) {
        if (piece.token) {
            result.push_back(std::move(piece));
            continue;
        }
        for (Piece& part : cut(piece)) {
            if (!part.text.empty()) result.push_back(std::move(part));
        }
    }
    pieces = std::move(result);
}

std::vector<Piece> cut_at(const Piece& piece, const std::vector<Span>& spans, Behavior behavior) {
    std::vector<Piece> parts;
    for (const Span& span : apply_behavior(spans, behavior)) {
        if (span.is_match) continue;
        parts.push_back(
            {piece.text.substr(span.start, span.end - span.start), std::nullopt, piece.at_start && span.start == 0});
    }
    return parts;
}

class Split : public PreTokenizer {
public:
    Split(const std::string& pattern, Behavior behavior, bool invert)
        : regex_(pattern), behavior_(behavior), invert_(invert) {}
    void pre_tokenize(std::vector<Piece>& pieces) const override {
        split_pieces(pieces, [this](Piece& piece) {
            return cut_at(piece, regex_.find_matches(piece.text, invert_), behavior_);
        });
    }

private:
    Regex regex_;
    Behavior behavior_;
    bool invert_;
};

class CharPredicateSplit : public PreTokenizer {
public:
    CharPredicateSplit(std::function<bool(char32_t)> predicate, Behavior behavior)
        : predicate_(std::move(predicate)), behavior_(behavior) {}
    void pre_tokenize(std::vector<Piece>& pieces) const override {
        split_pieces(pieces,
                     [this](Piece& piece) { return cut_at(piece, match_chars(piece.text, predicate_), behavior_); });
    }

private:
    std::function<bool(char32_t)> predicate_;
    Behavior behavior_;
};

// Runs of word characters and runs of other visible characters; white space
// goes. Word characters are those of Rust's Unicode \\w, which the library's
// expression for this uses (it counts the zero-width joiner as a word character).
class WordsAndSymbols : public PreTokenizer {
public:
    void pre_tokenize(std::vector<Piece>& pieces) const override {
        split_pieces(pieces, [](Piece& piece) {
            std::vector<Piece> parts;
            enum class Kind { Space, Word, Symbol };
            Kind run = Kind::Space;
            std::size_t run_start = 0;
            const std::string& text = piece.text;
            auto close = [&](std::size_t end) {
                if (run != Kind::Space && end > run_start) {
                    parts.push_back(
                        {text.substr(run_start, end - run_start), std::nullopt, piece.at_start && run_start == 0});
                }
            };
            for (std::size_t i = 0; i < text.size();) {
                const std::size_t at = i;
                const char32_t c = unicode::next_code_point(text, i);
                const Kind kind = unicode::is_whitespace(c)  ? Kind::Space
                                  : unicode::is_word_char(c) ? Kind::Word
                                                             : Kind::Symbol;
                if (kind != run) {
                    close(at);
                    run = kind;
                    run_start = at;
                }
            }
            close(text.size());
            return parts;
        });
    }
};

class Metaspace : public PreTokenizer {
public:
    enum class Prepend { Always, First, Never };
    Metaspace(std::string replacement, Prepend prepend, bool split)
        : replacement_(std::move(replacement)), prepend_(prepend), split_(split) {
        std::size_t i = 0;
        replacement_char_ = replacement_.empty() ? U' ' : unicode::next_code_point(replacement_, i);
    }
    void pre_tokenize(std::vector<Piece>& pieces) const override {
        split_pieces(pieces, [this](Piece& piece) {
            std::string text;
            text.reserve(piece.text.size() + replacement_.size());
            for (const char c : piece.text) {
                if (c == ' ')
                    text += replacement_;
                else
                    text.push_back(c);
            }
            const bool starts_with_replacement = text.compare(0, replacement_.size(), replacement_) == 0;
            if (!starts_with_replacement &&
                (prepend_ == Prepend::Always || (prepend_ == Prepend::First && piece.at_start))) {
                text.insert(0, replacement_);
            }
            Piece rewritten{std::move(text), std::nullopt, piece.at_start};
            if (!split_) return std::vector<Piece>{std::move(rewritten)};
            const char32_t mark = replacement_char_;
            return cut_at(rewritten, match_chars(rewritten.text, [mark](char32_t c) { return c == mark; }),
                          Behavior::MergedWithNext);
        });
    }

private:
    std::string replacement_;
    char32_t replacement_char_;
    Prepend prepend_;
    bool split_;
};

// The printable character that stands for each byte, as byte-level models spell them.
const std::array<std::string, 256>& byte_chars() {
    static const std::array<std::string, 256> table = [] {
        std::array<std::string, 256> chars;
        std::vector<int> direct;
        for (int b = '!'; b <= '~'; ++b) direct.push_back(b);
        for (int b = 0xA1; b <= 0xAC; ++b) direct.push_back(b);
        for (int b = 0xAE; b <= 0xFF; ++b) direct.push_back(b);
        int next = 0;
        for (int b = 0; b < 256; ++b) {
            const bool is_direct = std::find(direct.begin(), direct.end(), b) != direct.end();
            const char32_t c = is_direct ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + next++);
            std::string utf8;
            if (c < 0x80)
                utf8.push_back(static_cast<char>(c));
            else {
                utf8.push_back(static_cast<char>(0xC0 | (c >> 6)));
                utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
            }
            chars[static_cast<std::size_t>(b)] = utf8;
        }
        return chars;
    }();
    return table;
}

class ByteLevel : public PreTokenizer {
public:
    ByteLevel(bool add_prefix_space, bool use_regex)
        : add_prefix_space_(add_prefix_space),
          use_regex_(use_regex),
          regex_(R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)") {}
    void pre_tokenize(std::vector<Piece>& pieces) const override {
        split_pieces(pieces, [this](Piece& piece) {
            if (add_prefix_space_ && (piece.text.empty() || piece.text[0] != ' ')) piece.text.insert(0, " ");
            if (!use_regex_) return std::vector<Piece>{piece};
            return cut_at(piece, regex_.find_matches(piece.text), Behavior::Isolated);
        });
        const auto& table = byte_chars();
        for (Piece& piece : pieces) {
            if (piece.token) continue;
            std::string mapped;
            mapped.reserve(piece.text.size() * 2);
            for (const char c : piece.text) mapped += table[static_cast<unsigned char>(c)];
            piece.text = std::move(mapped);
        }
    }

private:
    bool add_prefix_space_;
    bool use_regex_;
    Regex regex_;
};

class Sequence : public PreTokenizer {
public:
    explicit Sequence(std::vector<std::unique_ptr<PreTokenizer>> parts) : parts_(std::move(parts)) {}
    void pre_tokenize(std::vector<Piece>& pieces) const override {
        for (const auto& part : parts_) part->pre_tokenize(pieces);
    }

private:
    std::vector<std::unique_ptr<PreTokenizer>> parts_;
};

class Chain : public PreTokenizer {
public:
    Chain(std::unique_ptr<PreTokenizer> first, std::unique_ptr<PreTokenizer> second)
        : first_(std::move(first)), second_(std::move(second)) {}
    void pre_tokenize(std::vector<Piece>& pieces) const override {
        first_->pre_tokenize(pieces);
        second_->pre_tokenize(pieces);
    }

private:
    std::unique_ptr<PreTokenizer> first_;
    std::unique_ptr<PreTokenizer> second_;
};

Metaspace::Prepend prepend_scheme(const Json& config) {
    if (config.contains("prepend_scheme") && !config["prepend_scheme"].is_null()) {
        const std::string scheme = config::string(config, "prepend_scheme");
        if (scheme == "always") return Metaspace::Prepend::Always;
        if (scheme == "first") return Metaspace::Prepend::First;
        if (scheme == "never") return Metaspace::Prepend::Never;
        throw ValueError("tokenizer definition: unsupported Metaspace prepend_scheme \"" + scheme + "\"");
    }
    return config::boolean(config, "add_prefix_space", true) ? Metaspace::Prepend::Always : Metaspace::Prepend::Never;
}

}  // namespace

std::unique_ptr<PreTokenizer> make_pre_tokenizer(const Json& config) {
    if (config.is_null()) return nullptr;
    const std::string type = config::type_of(config, "pre-tokenizer");
    if (type == "Sequence") {
        std::vector<std::unique_ptr<PreTokenizer>> parts;
        for (const Json& part : config::array(config, "pretokenizers")) {
            if (auto pre_tokenizer = make_pre_tokenizer(part)) parts.push_back(std::move(pre_tokenizer));
        }
        return std::make_unique<Sequence>(std::move(parts));
    }
    if (type == "Split") {
        return std::make_unique<Split>(config::pattern(config, "pattern"),
                                       behavior_from_text(config::string(config, "behavior")),
                                       config::boolean(config, "invert", false));
    }
    if (type == "Metaspace") {
        return std::make_unique<Metaspace>(config::string(config, "replacement", "\xe2\x96\x81"),
                                           prepend_scheme(config), config::boolean(config, "split", true));
    }
    if (type == "ByteLevel") {
        return std::make_unique<ByteLevel>(config::boolean(config, "add_prefix_space", true),
                                           config::boolean(config, "use_regex", true));
    }
    if (type == "Whitespace") return std::make_unique<WordsAndSymbols>();
    if (type == "WhitespaceSplit") {
        return std::make_unique<CharPredicateSplit>(unicode::is_whitespace, Behavior::Removed);
    }
    if (type == "BertPreTokenizer") {
        return std::make_unique<Chain>(
            std::make_unique<CharPredicateSplit>(unicode::is_whitespace, Behavior::Removed),
            std::make_unique<CharPredicateSplit>(unicode::is_punctuation, Behavior::Isolated));
    }
    if (type == "Punctuation") {
        return std::make_unique<CharPredicateSplit>(unicode::is_punctuation,
                                                    behavior_from_text(config::string(config, "behavior", "Isolated")));
    }
    if (type == "Digits") {
        const bool individual = config::boolean(config, "individual_digits", false);
        return std::make_unique<CharPredicateSplit>(unicode::is_numeric,
                                                    individual ? Behavior::Isolated : Behavior::Contiguous);
    }
    if (type == "CharDelimiterSplit") {
        const std::string delimiter = config::string(config, "delimiter");
        std::size_t i = 0;
        const char32_t mark = delimiter.empty() ? U'\0' : unicode::next_code_point(delimiter, i);
        return std::make_unique<CharPredicateSplit>([mark](char32_t c) { return c == mark; }, Behavior::Removed);
    }
    throw ValueError("tokenizer definition: unsupported pre-tokenizer \"" + type + "\"");
}

}  // namespace quillora::tokenizer
