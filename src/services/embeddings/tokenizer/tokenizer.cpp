#include "services/embeddings/tokenizer/tokenizer.h"

#include "core/error.h"
#include "core/text.h"
#include "services/embeddings/tokenizer/added_vocabulary.h"
#include "services/embeddings/tokenizer/compact_form.h"
#include "services/embeddings/tokenizer/config.h"
#include "services/embeddings/tokenizer/definition_reader.h"
#include "services/embeddings/tokenizer/models.h"
#include "services/embeddings/tokenizer/normalizers.h"
#include "services/embeddings/tokenizer/post_processors.h"
#include "services/embeddings/tokenizer/pre_tokenizers.h"

#include <cstdio>
#include <functional>
#include <memory>

namespace quillora::tokenizer {

namespace {
std::vector<AddedToken> added_tokens_from(const Json& list);
std::optional<PaddingParams> padding_from(const Json& config);
std::optional<TruncationParams> truncation_from(const Json& config);
const Json& field(const Json& object, const char* key);
}  // namespace

struct Tokenizer::Parts {
    using ModelMaker = std::function<std::unique_ptr<Model>()>;
    using AddedTokens = std::function<std::vector<AddedToken>()>;

    // The components in the order a definition is checked, so that one with
    // faults names its first; the model and the added tokens come from the
    // definition or from a compact form.
    Parts(const Json& json, const ModelMaker& make_model_part, const AddedTokens& added_tokens)
        : normalizer(make_normalizer(field(json, "normalizer"))),
          pre_tokenizer(make_pre_tokenizer(field(json, "pre_tokenizer"))),
          model(make_model_part()),
          post_processor(make_post_processor(field(json, "post_processor"))),
          added(std::make_unique<AddedVocabulary>(added_tokens(), *model, normalizer.get())),
          padding(padding_from(field(json, "padding"))),
          truncation(truncation_from(field(json, "truncation"))) {}

    std::unique_ptr<Normalizer> normalizer;
    std::unique_ptr<PreTokenizer> pre_tokenizer;
    std::unique_ptr<Model> model;
    std::unique_ptr<PostProcessor> post_processor;
    std::unique_ptr<AddedVocabulary> added;
    std::optional<PaddingParams> padding;
    std::optional<TruncationParams> truncation;
};

namespace {

// The definition without the parts a compact form keeps apart.
std::string settings_of(const Json& definition) {
    Json settings = definition;
    settings.erase("added_tokens");
    return json::dumps(settings);
}

std::string read_file(const std::filesystem::path& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) throw Error("cannot open the tokenizer definition " + path.string());
    std::string content;
    char buffer[1 << 16];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) content.append(buffer, n);
    if (std::ferror(file.get())) throw Error("cannot read the tokenizer definition " + path.string());
    return content;
}

Direction direction_from(const Json& config, const char* key) {
    const std::string text = config::string(config, key, "Right");
    if (text == "Right") return Direction::Right;
    if (text == "Left") return Direction::Left;
    throw ValueError("tokenizer definition: unsupported direction \"" + text + "\"");
}

std::optional<PaddingParams> padding_from(const Json& config) {
    if (config.is_null()) return std::nullopt;
    PaddingParams params;
    if (config.contains("strategy")) {
        const Json& strategy = config["strategy"];
        if (strategy.is_object() && strategy.contains("Fixed") && strategy["Fixed"].is_number_unsigned()) {
            params.fixed_length = strategy["Fixed"].get<std::size_t>();
        } else if (!(strategy.is_string() && strategy.get<std::string>() == "BatchLongest")) {
            throw ValueError("tokenizer definition: unsupported padding strategy");
        }
    }
    params.direction = direction_from(config, "direction");
    if (config.contains("pad_to_multiple_of") && !config["pad_to_multiple_of"].is_null()) {
        params.pad_to_multiple_of = config::unsigned_integer(config, "pad_to_multiple_of", 0);
    }
    params.pad_id = static_cast<std::uint32_t>(config::unsigned_integer(config, "pad_id", 0));
    params.pad_type_id = static_cast<std::uint32_t>(config::unsigned_integer(config, "pad_type_id", 0));
    params.pad_token = config::string(config, "pad_token", "[PAD]");
    return params;
}

std::optional<TruncationParams> truncation_from(const Json& config) {
    if (config.is_null()) return std::nullopt;
    TruncationParams params;
    params.max_length = config::unsigned_integer(config, "max_length", 512);
    params.stride = config::unsigned_integer(config, "stride", 0);
    params.direction = direction_from(config, "direction");
    const std::string strategy = config::string(config, "strategy", "LongestFirst");
    if (strategy == "LongestFirst")
        params.strategy = TruncationStrategy::LongestFirst;
    else if (strategy == "OnlyFirst")
        params.strategy = TruncationStrategy::OnlyFirst;
    else if (strategy == "OnlySecond")
        params.strategy = TruncationStrategy::OnlySecond;
    else
        throw ValueError("tokenizer definition: unsupported truncation strategy \"" + strategy + "\"");
    return params;
}

std::vector<AddedToken> added_tokens_from(const Json& list) {
    std::vector<AddedToken> tokens;
    if (list.is_null()) return tokens;
    if (!list.is_array()) throw ValueError("tokenizer definition: added_tokens must be a list");
    tokens.reserve(list.size());
    for (const Json& entry : list) {
        tokens.push_back({.content = config::string(entry, "content"),
                          .single_word = config::boolean(entry, "single_word", false),
                          .lstrip = config::boolean(entry, "lstrip", false),
                          .rstrip = config::boolean(entry, "rstrip", false),
                          .normalized = config::boolean(entry, "normalized", true),
                          .special = config::boolean(entry, "special", false)});
    }
    return tokens;
}

const Json& field(const Json& object, const char* key) {
    static const Json null_value;
    const auto it = object.find(key);
    return it == object.end() ? null_value : *it;
}

void truncate(Encoding& encoding, std::size_t length, Direction direction) {
    if (encoding.size() <= length) return;
    auto cut = [&](std::vector<std::uint32_t>& values) {
        if (direction == Direction::Right)
            values.resize(length);
        else
            values.erase(values.begin(), values.end() - static_cast<std::ptrdiff_t>(length));
    };
    cut(encoding.ids);
    cut(encoding.type_ids);
    cut(encoding.attention_mask);
    cut(encoding.special_tokens_mask);
}

void pad(Encoding& encoding, const PaddingParams& params) {
    std::size_t length = params.fixed_length.value_or(encoding.size());
    if (params.pad_to_multiple_of && *params.pad_to_multiple_of > 0 && length % *params.pad_to_multiple_of != 0) {
        length += *params.pad_to_multiple_of - length % *params.pad_to_multiple_of;
    }
    if (encoding.size() >= length) return;
    const std::size_t missing = length - encoding.size();
    auto extend = [&](std::vector<std::uint32_t>& values, std::uint32_t filler) {
        if (params.direction == Direction::Right)
            values.insert(values.end(), missing, filler);
        else
            values.insert(values.begin(), missing, filler);
    };
    extend(encoding.ids, params.pad_id);
    extend(encoding.type_ids, params.pad_type_id);
    extend(encoding.attention_mask, 0);
    extend(encoding.special_tokens_mask, 1);
}

}  // namespace

Tokenizer Tokenizer::from_file(const std::filesystem::path& path) { return from_string(read_file(path)); }

Tokenizer Tokenizer::from_string(std::string_view text) { return from_definition(read_definition(text), nullptr); }

Tokenizer Tokenizer::from_definition(Definition definition, std::vector<AddedToken>* added_tokens) {
    const Json& json = definition.json;
    ModelSource source{.config = field(json, "model"),
                       .vocab = std::move(definition.vocab),
                       .has_vocab_map = definition.has_vocab_map,
                       .merges = std::move(definition.merges),
                       .has_merges = definition.has_merges};
    return Tokenizer(std::make_unique<Parts>(
        json, [&] { return make_model(source); },
        [&] {
            std::vector<AddedToken> tokens = added_tokens_from(field(json, "added_tokens"));
            if (added_tokens) *added_tokens = tokens;
            return tokens;
        }));
}

Tokenizer Tokenizer::from_file(const std::filesystem::path& path, const std::filesystem::path& compact_path) {
    DefinitionFile file(path);
    if (std::optional<CompactForm> form = read_compact_form(compact_path, file)) {
        try {
            return Tokenizer(std::make_unique<Parts>(
                form->settings, [&] { return std::move(form->model); }, [&] { return std::move(form->added_tokens); }));
        } catch (const std::exception&) {
            // Settings this version cannot build: the definition decides, and says why.
        }
    }
    const std::string text = file.read_all();
    Definition definition = read_definition(text);
    const std::string settings = settings_of(definition.json);
    std::vector<AddedToken> added_tokens;
    Tokenizer tokenizer = from_definition(std::move(definition), &added_tokens);
    // A definition that changed while it was read is not stamped with what was read.
    if (file.unchanged()) {
        write_compact_form(compact_path, file.info(), content_hash_of(text), settings, added_tokens,
                           *tokenizer.parts_->model);
    }
    return tokenizer;
}

Tokenizer::Tokenizer(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

void Tokenizer::enable_padding(PaddingParams params) { parts_->padding = std::move(params); }
void Tokenizer::enable_truncation(TruncationParams params) { parts_->truncation = params; }
const std::optional<PaddingParams>& Tokenizer::padding() const { return parts_->padding; }
const std::optional<TruncationParams>& Tokenizer::truncation() const { return parts_->truncation; }

Encoding Tokenizer::encode(std::string_view input, bool add_special_tokens) const {
    std::string repaired;
    if (!text::is_valid_utf8(input)) {
        repaired = text::from_code_points(text::to_code_points(input));
        input = repaired;
    }
    std::vector<Piece> pieces = parts_->added->extract_and_normalize(input, parts_->normalizer.get());
    if (parts_->pre_tokenizer) parts_->pre_tokenizer->pre_tokenize(pieces);

    Encoding encoding;
    std::vector<std::uint32_t> ids;
    for (const Piece& piece : pieces) {
        if (piece.token) {
            encoding.append(*piece.token, 0, false);
            continue;
        }
        ids.clear();
        parts_->model->tokenize(piece.text, ids);
        for (const std::uint32_t id : ids) encoding.append(id, 0, false);
    }

    const bool adds_tokens = add_special_tokens && parts_->post_processor;
    if (const auto& truncation = parts_->truncation) {
        const std::size_t added = adds_tokens ? parts_->post_processor->added_tokens() : 0;
        const std::size_t room = truncation->max_length > added ? truncation->max_length - added : 0;
        if (room == 0 || encoding.size() > room) {
            if (truncation->strategy == TruncationStrategy::OnlySecond && room > 0) {
                throw Error("tokenizer: truncation of the second sequence asked for, but only one was given");
            }
            truncate(encoding, room, truncation->direction);
        }
    }
    if (adds_tokens) encoding = parts_->post_processor->process(std::move(encoding));
    if (const auto& padding = parts_->padding) pad(encoding, *padding);
    return encoding;
}

std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
    if (const auto id = parts_->added->token_to_id(token)) return id;
    return parts_->model->token_to_id(token);
}

std::optional<std::string> Tokenizer::id_to_token(std::uint32_t id) const {
    if (const auto token = parts_->added->id_to_token(id)) return token;
    return parts_->model->id_to_token(id);
}

}  // namespace quillora::tokenizer
