#include "services/embeddings/tokenizer/models.h"

#include "core/error.h"
#include "core/text.h"
#include "services/embeddings/tokenizer/compact_io.h"
#include "services/embeddings/tokenizer/config.h"
#include "services/embeddings/tokenizer/unicode.h"

#include <cstdio>
#include <functional>
#include <limits>
#include <queue>
#include <thread>

namespace quillora::tokenizer {

namespace {

// Token text to id in one flat open-addressing table over one text arena:
// large vocabularies are looked up millions of times while loading and
// encoding, and node-based maps spend that time in cache misses. Each entry
// is an offset into the arena (its text ends where the next one begins) and
// its id, so a large vocabulary costs little more than its text.
class Vocab {
public:
    void build(std::vector<std::pair<std::string, std::uint32_t>>& entries) {
        std::size_t bytes = 0;
        for (const auto& entry : entries) bytes += entry.first.size();
        if (bytes >= none) throw ValueError("tokenizer definition: the vocabulary is too large");
        arena_.reserve(bytes);
        entries_.reserve(entries.size() + 1);
        entries_.push_back({0, none});  // where the arena ends, kept last
        // Two thirds full at most.
        slots_.assign(std::max<std::size_t>(16, entries.size() + entries.size() / 2 + 1), 0);
        for (const auto& [token, id] : entries) insert_or_assign(token, id);
        entries.clear();
        entries.shrink_to_fit();
        // Most vocabularies list their tokens in id order from 0: the way
        // back is then the entry's place itself.
        ids_are_places_ = ids_match_places(entries_);
        if (ids_are_places_) return;
        std::uint32_t largest = 0;
        for (std::size_t i = 0; i < size(); ++i) largest = std::max(largest, entries_[i].id);
        // Ids are dense in every real vocabulary; a sparse one must not make
        // the way back as large as its largest id.
        if (size() == 0 || largest > size() * 4 + 1024) return;
        by_id_.assign(static_cast<std::size_t>(largest) + 1, none);
        for (std::size_t i = 0; i < size(); ++i) by_id_[entries_[i].id] = static_cast<std::uint32_t>(i);
    }
    std::optional<std::uint32_t> find(std::string_view token) const {
        if (slots_.empty()) return std::nullopt;
        for (std::size_t i = first_slot(token);; i = next_slot(i)) {
            const std::uint32_t slot = slots_[i];
            if (slot == 0) return std::nullopt;
            if (text_of(slot - 1) == token) return entries_[slot - 1].id;
        }
    }
    std::optional<std::string> token(std::uint32_t id) const {
        if (ids_are_places_) {
            if (id >= size()) return std::nullopt;
            return std::string(text_of(id));
        }
        if (by_id_.empty()) {
            for (std::size_t i = 0; i < size(); ++i) {
                if (entries_[i].id == id) return std::string(text_of(i));
            }
            return std::nullopt;
        }
        if (id >= by_id_.size() || by_id_[id] == none) return std::nullopt;
        return std::string(text_of(by_id_[id]));
    }
    std::size_t size() const { return entries_.empty() ? 0 : entries_.size() - 1; }

    void write(CompactWriter& out) const {
        out.text(arena_);
        out.array(entries_);
        out.array(slots_);
        out.array(by_id_);
        out.u32(ids_are_places_ ? 1 : 0);
    }
    // Checks everything a lookup relies on: texts inside the arena, slots
    // and ways back that name entries, and a free slot to end every probe.
    static Vocab read(CompactReader& in) {
        Vocab vocab;
        vocab.arena_ = in.text();
        vocab.entries_ = in.array<Entry>();
        vocab.slots_ = in.array<std::uint32_t>();
        vocab.by_id_ = in.array<std::uint32_t>();
        vocab.ids_are_places_ = in.u32() == 1;
        const auto& entries = vocab.entries_;
        bool rising = !entries.empty() && entries.front().offset == 0 && entries.back().offset == vocab.arena_.size();
        for (std::size_t i = 1; i < entries.size(); ++i) rising &= entries[i - 1].offset <= entries[i].offset;
        std::uint32_t largest_slot = 0;
        std::size_t free_slots = 0;
        for (const std::uint32_t slot : vocab.slots_) {
            largest_slot = std::max(largest_slot, slot);
            free_slots += slot == 0;
        }
        std::uint32_t largest_index = 0;
        for (const std::uint32_t index : vocab.by_id_)
            largest_index = std::max(largest_index, index == none ? 0 : index);
        const bool whole = rising && !vocab.slots_.empty() && largest_slot <= vocab.size() && free_slots > 0 &&
                           (vocab.by_id_.empty() || largest_index < vocab.size()) &&
                           (!vocab.ids_are_places_ || ids_match_places(entries));
        if (!whole) throw ValueError("the tokenizer's compact form is damaged");
        return vocab;
    }

private:
    static constexpr std::uint32_t none = 0xFFFFFFFFu;
    struct Entry {
        std::uint32_t offset;
        std::uint32_t id;
    };

    static bool ids_match_places(const Table<Entry>& entries) {
        bool match = true;
        for (std::size_t i = 0; i + 1 < entries.size(); ++i) match &= entries[i].id == i;
        return match;
    }

    static std::uint64_t hash_of(std::string_view text) {
        std::uint64_t h = 0xcbf29ce484222325ull;
        for (const char c : text) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
        return h;
    }
    // The well-mixed top bits of the hash pick a place in a table of any size.
    std::size_t first_slot(std::string_view token) const {
        const std::uint64_t hash = hash_of(token);
        const std::uint64_t mixed = (hash ^ (hash >> 29)) * 0x9E3779B97F4A7C15ull;
        return static_cast<std::size_t>((static_cast<unsigned __int128>(mixed) * slots_.size()) >> 64);
    }
    std::size_t next_slot(std::size_t i) const { return i + 1 == slots_.size() ? 0 : i + 1; }
    std::string_view text_of(std::size_t index) const {
        const std::uint32_t start = entries_[index].offset;
        return std::string_view(arena_).substr(start, entries_[index + 1].offset - start);
    }

    // A later entry for the same token replaces the earlier one. Texts go
    // into the arena in entry order, so each ends where the next begins.
    void insert_or_assign(std::string_view token, std::uint32_t id) {
        for (std::size_t i = first_slot(token);; i = next_slot(i)) {
            std::uint32_t& slot = slots_[i];
            if (slot == 0) {
                entries_.back().id = id;
                arena_.append(token);
                entries_.push_back({static_cast<std::uint32_t>(arena_.size()), none});
                slot = static_cast<std::uint32_t>(entries_.size() - 1);
                return;
            }
            if (text_of(slot - 1) == token) {
                entries_[slot - 1].id = id;
                return;
            }
        }
    }

    std::string arena_;
    Table<Entry> entries_;         // in arena order, then one that marks the arena's end
    Table<std::uint32_t> slots_;   // index into entries_ + 1; 0 is empty
    Table<std::uint32_t> by_id_;   // id to index into entries_, unless ids are places
    bool ids_are_places_ = false;  // every entry's id is its place in entries_
};

Vocab vocab_of(ModelSource& source, std::string_view model) {
    if (!source.has_vocab_map)
        throw ValueError("tokenizer definition: the " + std::string(model) + " model needs a vocab object");
    Vocab vocab;
    vocab.build(source.vocab);
    return vocab;
}

// Pair of symbol ids to the merge's rank and merged id. Open addressing
// over a table two thirds full at most, since the large definitions hold
// half a million merges; a probe reads only the pairs, eight to a cache line.
class MergeTable {
public:
    struct Merge {
        std::uint32_t rank;
        std::uint32_t merged;
    };

    void reserve(std::size_t count) {
        const std::size_t capacity = std::max<std::size_t>(16, count + count / 2 + 1);
        pairs_.assign(capacity, free);
        merges_.assign(capacity, Merge{0, 0});
    }
    // A later merge of the same pair replaces the earlier one.
    void insert(std::uint32_t a, std::uint32_t b, std::uint32_t rank, std::uint32_t id) {
        const std::size_t i = locate(pair_of(a, b));
        pairs_[i] = pair_of(a, b);
        merges_[i] = {rank, id};
    }
    const Merge* find(std::uint32_t a, std::uint32_t b) const {
        if (pairs_.empty()) return nullptr;
        const std::size_t i = locate(pair_of(a, b));
        return pairs_[i] == free ? nullptr : &merges_[i];
    }
    static std::uint32_t merged_id(const Merge& merge) { return merge.merged; }

    void write(CompactWriter& out) const {
        out.array(pairs_);
        out.array(merges_);
    }
    static MergeTable read(CompactReader& in) {
        MergeTable table;
        table.pairs_ = in.array<std::uint64_t>();
        table.merges_ = in.array<Merge>();
        std::size_t free_slots = 0;
        for (const std::uint64_t pair : table.pairs_) free_slots += pair == free;
        if (free_slots == 0 || table.merges_.size() != table.pairs_.size()) {
            throw ValueError("the tokenizer's compact form is damaged");
        }
        return table;
    }

private:
    // Never a pair of vocabulary ids: the reader refuses ids this large.
    static constexpr std::uint64_t free = std::numeric_limits<std::uint64_t>::max();

    static std::uint64_t pair_of(std::uint32_t a, std::uint32_t b) { return (std::uint64_t{a} << 32) | b; }
    std::size_t locate(std::uint64_t pair) const {
        // The top bits of the product depend on both halves of the pair; they
        // pick a place in a table of any size.
        const std::uint64_t mixed = pair * 0x9E3779B97F4A7C15ull;
        std::size_t i = static_cast<std::size_t>((static_cast<unsigned __int128>(mixed) * pairs_.size()) >> 64);
        while (pairs_[i] != free && pairs_[i] != pair) {
            if (++i == pairs_.size()) i = 0;
        }
        return i;
    }
    Table<std::uint64_t> pairs_;
    Table<Merge> merges_;  // beside their pairs
};

class Bpe : public Model {
public:
    static constexpr std::string_view COMPACT_TAG = "BPE";

    explicit Bpe(ModelSource& source) {
        const Json& config = source.config;
        refuse_dropout(config);
        vocab_ = vocab_of(source, "BPE");
        read_settings(config);
        if (!source.has_merges) throw ValueError("tokenizer definition: the BPE model needs its merges");
        const std::vector<ResolvedMerge> resolved = resolve_merges(source.merges);
        merges_.reserve(resolved.size());
        for (std::size_t rank = 0; rank < resolved.size(); ++rank) {
            const ResolvedMerge& merge = resolved[rank];
            if (!merge.error.empty()) throw ValueError("tokenizer definition: " + merge.error);
            merges_.insert(merge.a, merge.b, static_cast<std::uint32_t>(rank), merge.merged);
        }
        source.merges.clear();
        find_byte_tokens();
        if (prefix_.empty() && suffix_.empty()) {
            char_ids_.assign(char_table_size, no_id);
            std::string utf8;
            for (char32_t c = 0; c < char_table_size; ++c) {
                if (c >= 0xD800 && c <= 0xDFFF) continue;
                utf8.clear();
                text::append_utf8(utf8, c);
                if (const auto id = vocab_.find(utf8)) char_ids_[c] = *id;
            }
        }
    }

    // The tables as write_compact wrote them after COMPACT_TAG.
    Bpe(const Json& config, CompactReader& in) {
        refuse_dropout(config);
        read_settings(config);
        vocab_ = Vocab::read(in);
        merges_ = MergeTable::read(in);
        char_ids_ = in.array<std::uint32_t>();
        if (!char_ids_.empty() && char_ids_.size() != char_table_size) {
            throw ValueError("the tokenizer's compact form is damaged");
        }
        find_byte_tokens();
    }

    bool write_compact(CompactWriter& out) const override {
        out.text(COMPACT_TAG);
        vocab_.write(out);
        merges_.write(out);
        out.array(char_ids_);
        return true;
    }

    void tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const override {
        if (word.empty()) return;
        if (ignore_merges_) {
            if (const auto id = vocab_.find(word)) {
                ids.push_back(*id);
                return;
            }
        }
        std::vector<Symbol> symbols = initial_symbols(word);
        merge_all(symbols);
        for (const Symbol& symbol : symbols) {
            if (symbol.alive) ids.push_back(symbol.id);
        }
    }

    std::optional<std::uint32_t> token_to_id(std::string_view token) const override { return vocab_.find(token); }
    std::optional<std::string> id_to_token(std::uint32_t id) const override { return vocab_.token(id); }
    std::size_t vocab_size() const override { return vocab_.size(); }

private:
    static void refuse_dropout(const Json& config) {
        if (config.contains("dropout") && !config["dropout"].is_null() && config["dropout"].get<double>() > 0.0) {
            throw ValueError("tokenizer definition: BPE dropout is not supported");
        }
    }
    void read_settings(const Json& config) {
        if (config.contains("unk_token") && !config["unk_token"].is_null())
            unk_token_ = config::string(config, "unk_token");
        prefix_ = config::string(config, "continuing_subword_prefix", "");
        suffix_ = config::string(config, "end_of_word_suffix", "");
        fuse_unk_ = config::boolean(config, "fuse_unk", false);
        byte_fallback_ = config::boolean(config, "byte_fallback", false);
        ignore_merges_ = config::boolean(config, "ignore_merges", false);
    }
    void find_byte_tokens() {
        for (int b = 0; b < 256; ++b) {
            char name[8];
            std::snprintf(name, sizeof name, "<0x%02X>", b);
            byte_tokens_[b] = vocab_.find(name);
        }
    }

    struct ResolvedMerge {
        std::uint32_t a = 0;
        std::uint32_t b = 0;
        std::uint32_t merged = 0;
        std::string error;
    };

    // Looks up the ids of every merge. Large definitions hold half a million
    // merges, each three random lookups, so the work is shared out over threads.
    std::vector<ResolvedMerge> resolve_merges(const std::vector<std::pair<std::string, std::string>>& merges) const {
        std::vector<ResolvedMerge> resolved(merges.size());
        auto resolve_range = [&](std::size_t begin, std::size_t end) {
            std::string merged;
            for (std::size_t i = begin; i < end; ++i) {
                const auto& [a, b] = merges[i];
                const auto a_id = vocab_.find(a);
                const auto b_id = vocab_.find(b);
                if (!a_id || !b_id) {
                    resolved[i].error = "merge token \"" + (a_id ? b : a) + "\" is not in the vocabulary";
                    continue;
                }
                merged.assign(a).append(std::string_view(b).substr(std::min(prefix_.size(), b.size())));
                const auto merged_id = vocab_.find(merged);
                if (!merged_id) {
                    resolved[i].error = "merged token \"" + merged + "\" is not in the vocabulary";
                    continue;
                }
                resolved[i] = {*a_id, *b_id, *merged_id, {}};
            }
        };
        constexpr std::size_t per_thread = 32768;
        const std::size_t threads = std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()),
                                                          (merges.size() + per_thread - 1) / per_thread);
        if (threads <= 1) {
            resolve_range(0, merges.size());
            return resolved;
        }
        std::vector<std::thread> workers;
        const std::size_t step = (merges.size() + threads - 1) / threads;
        for (std::size_t begin = 0; begin < merges.size(); begin += step) {
            workers.emplace_back(resolve_range, begin, std::min(merges.size(), begin + step));
        }
        for (std::thread& worker : workers) worker.join();
        return resolved;
    }

    struct Symbol {
        std::uint32_t id;
        std::int32_t prev;
        std::int32_t next;
        bool alive;
    };
    struct Candidate {
        std::uint32_t rank;
        std::uint32_t pos;
        std::uint32_t new_id;
        // The lowest rank first, then the leftmost position.
        bool operator<(const Candidate& other) const {
            if (rank != other.rank) return rank > other.rank;
            return pos > other.pos;
        }
    };

    void add_symbol(std::vector<Symbol>& symbols, std::uint32_t id) const {
        const auto index = static_cast<std::int32_t>(symbols.size());
        symbols.push_back({id, index - 1, index + 1, true});
    }

    std::vector<Symbol> initial_symbols(std::string_view word) const {
        std::vector<Symbol> symbols;
        symbols.reserve(word.size());
        // An unknown character waits here so that neighbours can be fused.
        std::uint32_t pending_unk = 0;
        bool has_pending_unk = false;
        const bool decorate = !prefix_.empty() || !suffix_.empty();
        std::string decorated;
        for (std::size_t i = 0; i < word.size();) {
            const std::size_t at = i;
            i += unicode::sequence_length(static_cast<unsigned char>(word[at]));
            i = std::min(i, word.size());
            std::string_view piece = word.substr(at, i - at);
            if (decorate) {
                decorated.clear();
                if (at != 0) decorated += prefix_;
                decorated.append(piece);
                if (i == word.size()) decorated += suffix_;
                piece = decorated;
            }
            if (const auto id = char_id(piece)) {
                if (has_pending_unk) {
                    add_symbol(symbols, pending_unk);
                    has_pending_unk = false;
                }
                add_symbol(symbols, *id);
                continue;
            }
            if (byte_fallback_ && add_byte_symbols(symbols, piece)) continue;
            if (!unk_token_) continue;
            const auto unk_id = vocab_.find(*unk_token_);
            if (!unk_id) throw Error("tokenizer: the unknown token \"" + *unk_token_ + "\" is not in the vocabulary");
            if (has_pending_unk && !fuse_unk_) add_symbol(symbols, pending_unk);
            pending_unk = *unk_id;
            has_pending_unk = true;
        }
        if (has_pending_unk) add_symbol(symbols, pending_unk);
        if (!symbols.empty()) symbols.back().next = -1;
        return symbols;
    }

    // Most characters of a text are looked up in a small table made at load,
    // which keeps the large vocabulary out of the cache.
    std::optional<std::uint32_t> char_id(std::string_view piece) const {
        if (!char_ids_.empty() && piece.size() <= 3) {
            std::size_t i = 0;
            const char32_t c = unicode::next_code_point(piece, i);
            if (c < char_table_size && i == piece.size()) {
                if (char_ids_[c] == no_id) return std::nullopt;
                return char_ids_[c];
            }
        }
        return vocab_.find(piece);
    }

    // Spells a piece as byte tokens when every one of its bytes has one.
    bool add_byte_symbols(std::vector<Symbol>& symbols, std::string_view piece) const {
        for (const char c : piece) {
            if (!byte_tokens_[static_cast<unsigned char>(c)]) return false;
        }
        for (const char c : piece) add_symbol(symbols, *byte_tokens_[static_cast<unsigned char>(c)]);
        return true;
    }

    void merge_all(std::vector<Symbol>& symbols) const {
        std::priority_queue<Candidate> queue;
        for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
            if (const auto* merge = merges_.find(symbols[i].id, symbols[i + 1].id)) {
                queue.push({merge->rank, static_cast<std::uint32_t>(i), merges_.merged_id(*merge)});
            }
        }
        while (!queue.empty()) {
            const Candidate top = queue.top();
            queue.pop();
            Symbol& left = symbols[top.pos];
            if (!left.alive || left.next < 0) continue;
            Symbol& right = symbols[static_cast<std::size_t>(left.next)];
            const auto* current = merges_.find(left.id, right.id);
            // A stale entry: one side has merged with something else since.
            if (!current || merges_.merged_id(*current) != top.new_id) continue;
            left.id = top.new_id;
            right.alive = false;
            left.next = right.next;
            if (right.next >= 0)
                symbols[static_cast<std::size_t>(right.next)].prev = static_cast<std::int32_t>(top.pos);
            if (left.prev >= 0) {
                const Symbol& before = symbols[static_cast<std::size_t>(left.prev)];
                if (const auto* merge = merges_.find(before.id, left.id)) {
                    queue.push({merge->rank, static_cast<std::uint32_t>(left.prev), merges_.merged_id(*merge)});
                }
            }
            if (left.next >= 0) {
                const Symbol& after = symbols[static_cast<std::size_t>(left.next)];
                if (const auto* merge = merges_.find(left.id, after.id)) {
                    queue.push({merge->rank, top.pos, merges_.merged_id(*merge)});
                }
            }
        }
    }

    Vocab vocab_;
    MergeTable merges_;
    std::optional<std::string> unk_token_;
    std::string prefix_;
    std::string suffix_;
    bool fuse_unk_ = false;
    bool byte_fallback_ = false;
    bool ignore_merges_ = false;
    std::optional<std::uint32_t> byte_tokens_[256];
    static constexpr char32_t char_table_size = 0x3100;
    static constexpr std::uint32_t no_id = 0xFFFFFFFFu;
    Table<std::uint32_t> char_ids_;  // single characters below char_table_size
};

class WordPiece : public Model {
public:
    explicit WordPiece(ModelSource& source)
        : vocab_(vocab_of(source, "WordPiece")),
          unk_token_(config::string(source.config, "unk_token", "[UNK]")),
          prefix_(config::string(source.config, "continuing_subword_prefix", "##")),
          max_chars_(config::unsigned_integer(source.config, "max_input_chars_per_word", 100)) {}

    void tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const override {
        std::size_t chars = 0;
        for (std::size_t i = 0; i < word.size(); i += unicode::sequence_length(static_cast<unsigned char>(word[i])))
            ++chars;
        if (chars > max_chars_) {
            ids.push_back(unk_id());
            return;
        }
        const std::size_t first = ids.size();
        std::string candidate;
        for (std::size_t start = 0; start < word.size();) {
            std::size_t end = word.size();
            std::optional<std::uint32_t> found;
            while (start < end) {
                candidate.clear();
                if (start > 0) candidate += prefix_;
                candidate.append(word.substr(start, end - start));
                if ((found = vocab_.find(candidate))) break;
                do --end;
                while (end > start && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80);
            }
            if (!found) {
                ids.resize(first);
                ids.push_back(unk_id());
                return;
            }
            ids.push_back(*found);
            start = end;
        }
    }

    std::optional<std::uint32_t> token_to_id(std::string_view token) const override { return vocab_.find(token); }
    std::optional<std::string> id_to_token(std::uint32_t id) const override { return vocab_.token(id); }
    std::size_t vocab_size() const override { return vocab_.size(); }

private:
    std::uint32_t unk_id() const {
        const auto id = vocab_.find(unk_token_);
        if (!id) throw Error("tokenizer: the unknown token \"" + unk_token_ + "\" is not in the vocabulary");
        return *id;
    }

    Vocab vocab_;
    std::string unk_token_;
    std::string prefix_;
    std::uint64_t max_chars_;
};

class WordLevel : public Model {
public:
    explicit WordLevel(ModelSource& source)
        : vocab_(vocab_of(source, "WordLevel")), unk_token_(config::string(source.config, "unk_token", "<unk>")) {}

    void tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const override {
        if (const auto id = vocab_.find(word)) {
            ids.push_back(*id);
            return;
        }
        const auto unk = vocab_.find(unk_token_);
        if (!unk) throw Error("tokenizer: the unknown token \"" + unk_token_ + "\" is not in the vocabulary");
        ids.push_back(*unk);
    }

    std::optional<std::uint32_t> token_to_id(std::string_view token) const override { return vocab_.find(token); }
    std::optional<std::string> id_to_token(std::uint32_t id) const override { return vocab_.token(id); }
    std::size_t vocab_size() const override { return vocab_.size(); }

private:
    Vocab vocab_;
    std::string unk_token_;
};

class Unigram : public Model {
public:
    explicit Unigram(ModelSource& source) {
        const Json& config = source.config;
        const Json& entries = config::array(config, "vocab");
        pieces_.reserve(entries.size());
        double min_score = std::numeric_limits<double>::infinity();
        for (const Json& entry : entries) {
            if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number()) {
                throw ValueError("tokenizer definition: a Unigram vocab entry must be [token, score]");
            }
            pieces_.push_back({entry[0].get<std::string>(), entry[1].get<double>()});
            min_score = std::min(min_score, pieces_.back().score);
        }
        std::vector<std::pair<std::string, std::uint32_t>> ids;
        ids.reserve(pieces_.size());
        for (std::size_t id = 0; id < pieces_.size(); ++id) {
            ids.emplace_back(pieces_[id].token, static_cast<std::uint32_t>(id));
            longest_ = std::max(longest_, pieces_[id].token.size());
        }
        ids_.build(ids);
        if (config.contains("unk_id") && !config["unk_id"].is_null()) {
            const auto unk = config::unsigned_integer(config, "unk_id", 0);
            if (unk >= pieces_.size())
                throw ValueError("tokenizer definition: Unigram unk_id is outside the vocabulary");
            unk_id_ = static_cast<std::uint32_t>(unk);
        }
        byte_fallback_ = config::boolean(config, "byte_fallback", false);
        unk_score_ = (pieces_.empty() ? 0.0 : min_score) - unknown_penalty;
    }

    void tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const override {
        for (const std::string_view piece : best_path(word)) {
            if (const auto id = ids_.find(piece)) {
                ids.push_back(*id);
                continue;
            }
            if (byte_fallback_ && add_bytes(piece, ids)) continue;
            if (!unk_id_) throw Error("tokenizer: the Unigram model has no unknown token");
            ids.push_back(*unk_id_);
        }
    }

    std::optional<std::uint32_t> token_to_id(std::string_view token) const override { return ids_.find(token); }
    std::optional<std::string> id_to_token(std::uint32_t id) const override {
        if (id >= pieces_.size()) return std::nullopt;
        return pieces_[id].token;
    }
    std::size_t vocab_size() const override { return pieces_.size(); }

private:
    static constexpr double unknown_penalty = 10.0;

    struct Entry {
        std::string token;
        double score;
    };
    struct Node {
        std::uint32_t id = 0;
        double score = 0.0;
        std::optional<std::size_t> starts_at;
    };

    bool add_bytes(std::string_view piece, std::vector<std::uint32_t>& ids) const {
        std::vector<std::uint32_t> bytes;
        char name[8];
        for (const char c : piece) {
            std::snprintf(name, sizeof name, "<0x%02X>", static_cast<unsigned char>(c));
            const auto id = ids_.find(std::string_view(name));
            if (!id) return false;
            bytes.push_back(*id);
        }
        ids.insert(ids.end(), bytes.begin(), bytes.end());
        return true;
    }

    // Viterbi over every vocabulary piece that starts at each character;
    // neighbouring unknown stretches are fused into one piece.
    std::vector<std::string_view> best_path(std::string_view text) const {
        if (text.empty()) return {};
        std::vector<Node> best(text.size() + 1);
        for (std::size_t start = 0; start < text.size();) {
            const double here = best[start].score;
            const std::size_t char_len =
                std::min(unicode::sequence_length(static_cast<unsigned char>(text[start])), text.size() - start);
            bool has_single_char = false;
            const std::size_t limit = std::min(longest_, text.size() - start);
            for (std::size_t len = 1; len <= limit; ++len) {
                const auto id = ids_.find(text.substr(start, len));
                if (!id) continue;
                Node& target = best[start + len];
                const double candidate = pieces_[*id].score + here;
                if (!target.starts_at || candidate > target.score) target = {*id, candidate, start};
                if (len == char_len) has_single_char = true;
            }
            if (!has_single_char) {
                if (!unk_id_) throw Error("tokenizer: the Unigram model has no unknown token");
                Node& target = best[start + char_len];
                const double candidate = unk_score_ + here;
                if (!target.starts_at || candidate > target.score) target = {*unk_id_, candidate, start};
            }
            start += char_len;
        }
        std::vector<std::string_view> pieces;
        std::size_t unknown_end = 0;
        bool in_unknown = false;
        for (std::size_t end = text.size(); end > 0;) {
            const Node& node = best[end];
            const std::size_t start = *node.starts_at;
            if (unk_id_ && node.id == *unk_id_) {
                if (!in_unknown) unknown_end = end;
                in_unknown = true;
            } else {
                if (in_unknown) pieces.push_back(text.substr(end, unknown_end - end));
                in_unknown = false;
                pieces.push_back(text.substr(start, end - start));
            }
            end = start;
        }
        if (in_unknown) pieces.push_back(text.substr(0, unknown_end));
        std::reverse(pieces.begin(), pieces.end());
        return pieces;
    }

    std::vector<Entry> pieces_;
    Vocab ids_;
    std::size_t longest_ = 0;
    std::optional<std::uint32_t> unk_id_;
    bool byte_fallback_ = false;
    double unk_score_ = 0.0;
};

std::string model_type(const ModelSource& source) {
    const Json& config = source.config;
    if (config.contains("type")) return config::type_of(config, "model");
    if (source.has_merges) return "BPE";
    if (config.contains("vocab") && config["vocab"].is_array()) return "Unigram";
    if (config.contains("max_input_chars_per_word")) return "WordPiece";
    return "WordLevel";
}

}  // namespace

std::unique_ptr<Model> read_compact_model(const Json& config, CompactReader& in) {
    if (!config.is_object()) throw ValueError("tokenizer definition: it has no model");
    if (in.text() != Bpe::COMPACT_TAG) throw ValueError("the tokenizer's compact form is damaged");
    return std::make_unique<Bpe>(config, in);
}

std::unique_ptr<Model> make_model(ModelSource& source) {
    if (!source.config.is_object()) throw ValueError("tokenizer definition: it has no model");
    const std::string type = model_type(source);
    if (type == "BPE") return std::make_unique<Bpe>(source);
    if (type == "WordPiece") return std::make_unique<WordPiece>(source);
    if (type == "WordLevel") return std::make_unique<WordLevel>(source);
    if (type == "Unigram") return std::make_unique<Unigram>(source);
    throw ValueError("tokenizer definition: unsupported model \"" + type + "\"");
}

}  // namespace quillora::tokenizer
