#include "services/embeddings/tokenizer/added_vocabulary.h"

#include "services/embeddings/tokenizer/models.h"
#include "services/embeddings/tokenizer/normalizers.h"
#include "services/embeddings/tokenizer/unicode.h"

#include <algorithm>
#include <bitset>

namespace quillora::tokenizer {

// Leftmost-longest matching of many literal patterns, over a byte trie.
class AddedVocabulary::Matcher {
public:
    struct Match {
        std::size_t start;
        std::size_t end;
        std::size_t token;  // index into the vocabulary's tokens
    };

    void add(std::string_view pattern, std::size_t token) {
        if (pattern.empty()) return;
        std::uint32_t node = 0;
        for (const char c : pattern) {
            const auto key = edge(node, static_cast<unsigned char>(c));
            auto it = edges_.find(key);
            if (it == edges_.end()) {
                it = edges_.emplace(key, static_cast<std::uint32_t>(terminal_.size())).first;
                terminal_.push_back(none);
            }
            node = it->second;
        }
        if (terminal_[node] == none) terminal_[node] = token;
        first_bytes_.set(static_cast<unsigned char>(pattern[0]));
    }

    std::vector<Match> find_all(std::string_view text) const {
        std::vector<Match> matches;
        if (edges_.empty()) return matches;
        for (std::size_t i = 0; i < text.size();) {
            if (!first_bytes_.test(static_cast<unsigned char>(text[i]))) {
                ++i;
                continue;
            }
            std::uint32_t node = 0;
            std::size_t longest_end = 0;
            std::size_t longest_token = none;
            for (std::size_t j = i; j < text.size(); ++j) {
                const auto it = edges_.find(edge(node, static_cast<unsigned char>(text[j])));
                if (it == edges_.end()) break;
                node = it->second;
                if (terminal_[node] != none) {
                    longest_end = j + 1;
                    longest_token = terminal_[node];
                }
            }
            if (longest_token == none) {
                ++i;
                continue;
            }
            matches.push_back({i, longest_end, longest_token});
            i = longest_end;
        }
        return matches;
    }

private:
    static constexpr std::size_t none = static_cast<std::size_t>(-1);
    static std::uint64_t edge(std::uint32_t node, unsigned char byte) { return (std::uint64_t{node} << 8) | byte; }

    std::unordered_map<std::uint64_t, std::uint32_t> edges_;
    std::vector<std::size_t> terminal_{none};  // per node: the token it completes
    std::bitset<256> first_bytes_;
};

namespace {

char32_t last_char(std::string_view text) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    return unicode::next_code_point(text, start);
}

char32_t first_char(std::string_view text) {
    std::size_t i = 0;
    return unicode::next_code_point(text, i);
}

// Where the trailing white space of the text begins.
std::size_t trailing_space_start(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t probe = start;
        if (!unicode::is_whitespace(unicode::next_code_point(text, probe))) break;
        end = start;
    }
    return end;
}

// The byte length of the leading white space of the text.
std::size_t leading_space_length(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t next = i;
        if (!unicode::is_whitespace(unicode::next_code_point(text, next))) break;
        i = next;
    }
    return i;
}

}  // namespace

AddedVocabulary::AddedVocabulary(std::vector<AddedToken> tokens, const Model& model, const Normalizer* normalizer)
    : raw_(std::make_unique<Matcher>()), normalized_(std::make_unique<Matcher>()) {
    // Ids follow the library's rule: a token the model knows keeps the model's
    // id, any other gets the next id after the vocabulary and the added tokens.
    std::optional<std::uint32_t> largest;
    const auto model_size = static_cast<std::uint32_t>(model.vocab_size());
    for (AddedToken& token : tokens) {
        if (token.content.empty() || by_content_.count(token.content)) continue;
        std::uint32_t id;
        if (const auto known = model.token_to_id(token.content))
            id = *known;
        else if (!largest)
            id = model_size;
        else
            id = (*largest >= model_size || model_size == 0) ? *largest + 1 : model_size;
        largest = largest ? std::max(*largest, id) : id;
        by_content_.emplace(token.content, tokens_.size());
        ids_.push_back(id);
        tokens_.push_back(std::move(token));
    }
    for (std::size_t i = 0; i < tokens_.size(); ++i) {
        if (!tokens_[i].normalized) {
            raw_->add(tokens_[i].content, i);
            continue;
        }
        std::string content = tokens_[i].content;
        if (normalizer) normalizer->normalize(content);
        normalized_->add(content, i);
    }
}

AddedVocabulary::~AddedVocabulary() = default;

std::optional<std::uint32_t> AddedVocabulary::token_to_id(std::string_view content) const {
    const auto it = by_content_.find(std::string(content));
    if (it == by_content_.end()) return std::nullopt;
    return ids_[it->second];
}

std::optional<std::string> AddedVocabulary::id_to_token(std::uint32_t id) const {
    for (std::size_t i = 0; i < ids_.size(); ++i) {
        if (ids_[i] == id) return tokens_[i].content;
    }
    return std::nullopt;
}

std::vector<Piece> AddedVocabulary::split(const Piece& piece, const Matcher& matcher) const {
    const std::string_view text = piece.text;
    std::vector<Piece> pieces;
    auto push_text = [&](std::size_t start, std::size_t end) {
        if (start < end)
            pieces.push_back(
                {std::string(text.substr(start, end - start)), std::nullopt, piece.at_start && start == 0});
    };
    std::size_t done = 0;
    for (const Matcher::Match& match : matcher.find_all(text)) {
        const AddedToken& token = tokens_[match.token];
        std::size_t start = match.start;
        std::size_t stop = match.end;
        if (token.single_word) {
            const bool space_before = start == 0 || !unicode::is_word_char(last_char(text.substr(0, start)));
            const bool space_after = stop == text.size() || !unicode::is_word_char(first_char(text.substr(stop)));
            if (!space_before || !space_after) continue;
        }
        if (token.lstrip) start = std::max(trailing_space_start(text.substr(0, start)), done);
        if (token.rstrip) stop += leading_space_length(text.substr(stop));
        push_text(done, start);
        pieces.push_back(
            {std::string(text.substr(start, stop - start)), ids_[match.token], piece.at_start && start == 0});
        done = stop;
    }
    push_text(done, text.size());
    return pieces;
}

std::vector<Piece> AddedVocabulary::extract_and_normalize(std::string_view text, const Normalizer* normalizer) const {
    std::vector<Piece> pieces;
    for (Piece& raw_piece : split(Piece{std::string(text), std::nullopt, true}, *raw_)) {
        if (raw_piece.token) {
            pieces.push_back(std::move(raw_piece));
            continue;
        }
        if (normalizer) normalizer->normalize(raw_piece.text);
        for (Piece& piece : split(raw_piece, *normalized_)) {
            if (!piece.text.empty() || piece.token) pieces.push_back(std::move(piece));
        }
    }
    return pieces;
}

}  // namespace quillora::tokenizer
