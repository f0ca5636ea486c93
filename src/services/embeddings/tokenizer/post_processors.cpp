#include "services/embeddings/tokenizer/post_processors.h"

#include "core/error.h"
#include "services/embeddings/tokenizer/config.h"

#include <string>
#include <vector>

namespace quillora::tokenizer {

namespace {

Encoding with_type_id(Encoding encoding, std::uint32_t type_id) {
    for (auto& type : encoding.type_ids) type = type_id;
    return encoding;
}

void append_all(Encoding& out, const Encoding& part) {
    out.ids.insert(out.ids.end(), part.ids.begin(), part.ids.end());
    out.type_ids.insert(out.type_ids.end(), part.type_ids.begin(), part.type_ids.end());
    out.attention_mask.insert(out.attention_mask.end(), part.attention_mask.begin(), part.attention_mask.end());
    out.special_tokens_mask.insert(out.special_tokens_mask.end(), part.special_tokens_mask.begin(),
                                   part.special_tokens_mask.end());
}

std::uint32_t token_id_of(const Json& pair, std::string_view field) {
    if (!pair.is_array() || pair.size() != 2 || !pair[1].is_number_unsigned()) {
        throw ValueError("tokenizer definition: field \"" + std::string(field) + "\" must be [token, id]");
    }
    return pair[1].get<std::uint32_t>();
}

// [first] text [last]: the shape of both Bert and Roberta processing for one text.
class Surround : public PostProcessor {
public:
    Surround(std::uint32_t first, std::uint32_t last) : first_(first), last_(last) {}
    std::size_t added_tokens() const override { return 2; }
    Encoding process(Encoding encoding) const override {
        Encoding out;
        out.append(first_, 0, true);
        append_all(out, with_type_id(std::move(encoding), 0));
        out.append(last_, 0, true);
        return out;
    }

private:
    std::uint32_t first_;
    std::uint32_t last_;
};

// Offsets are all this one changes, and encodings here carry none.
class Unchanged : public PostProcessor {
public:
    std::size_t added_tokens() const override { return 0; }
    Encoding process(Encoding encoding) const override { return encoding; }
};

class Template : public PostProcessor {
public:
    explicit Template(const Json& config) {
        const Json& special_tokens = config.contains("special_tokens") ? config["special_tokens"] : Json::object();
        for (const Json& item : config::array(config, "single")) {
            Item piece;
            if (item.contains("Sequence")) {
                const Json& sequence = item["Sequence"];
                if (config::string(sequence, "id") != "A") {
                    throw ValueError("tokenizer definition: the single template may only hold sequence A");
                }
                piece.type_id = static_cast<std::uint32_t>(config::unsigned_integer(sequence, "type_id", 0));
            } else if (item.contains("SpecialToken")) {
                const Json& special = item["SpecialToken"];
                const std::string name = config::string(special, "id");
                piece.type_id = static_cast<std::uint32_t>(config::unsigned_integer(special, "type_id", 0));
                if (!special_tokens.is_object() || !special_tokens.contains(name)) {
                    throw ValueError("tokenizer definition: the template uses the undeclared special token \"" + name +
                                     "\"");
                }
                for (const Json& id : config::array(special_tokens[name], "ids")) {
                    if (!id.is_number_unsigned())
                        throw ValueError("tokenizer definition: special token ids must be integers");
                    piece.special_ids.push_back(id.get<std::uint32_t>());
                }
                piece.is_sequence = false;
                added_ += piece.special_ids.size();
            } else {
                throw ValueError("tokenizer definition: unsupported template piece");
            }
            items_.push_back(std::move(piece));
        }
    }
    std::size_t added_tokens() const override { return added_; }
    Encoding process(Encoding encoding) const override {
        Encoding out;
        for (const Item& item : items_) {
            if (item.is_sequence)
                append_all(out, with_type_id(encoding, item.type_id));
            else
                for (const std::uint32_t id : item.special_ids) out.append(id, item.type_id, true);
        }
        return out;
    }

private:
    struct Item {
        bool is_sequence = true;
        std::uint32_t type_id = 0;
        std::vector<std::uint32_t> special_ids;
    };
    std::vector<Item> items_;
    std::size_t added_ = 0;
};

class Sequence : public PostProcessor {
public:
    explicit Sequence(std::vector<std::unique_ptr<PostProcessor>> parts) : parts_(std::move(parts)) {}
    std::size_t added_tokens() const override {
        std::size_t total = 0;
        for (const auto& part : parts_) total += part->added_tokens();
        return total;
    }
    Encoding process(Encoding encoding) const override {
        for (const auto& part : parts_) encoding = part->process(std::move(encoding));
        return encoding;
    }

private:
    std::vector<std::unique_ptr<PostProcessor>> parts_;
};

}  // namespace

std::unique_ptr<PostProcessor> make_post_processor(const Json& config) {
    if (config.is_null()) return nullptr;
    const std::string type = config::type_of(config, "post-processor");
    if (type == "TemplateProcessing") return std::make_unique<Template>(config);
    if (type == "BertProcessing" || type == "RobertaProcessing") {
        if (!config.contains("cls") || !config.contains("sep"))
            throw ValueError("tokenizer definition: " + type + " needs cls and sep");
        return std::make_unique<Surround>(token_id_of(config["cls"], "cls"), token_id_of(config["sep"], "sep"));
    }
    if (type == "ByteLevel") return std::make_unique<Unchanged>();
    if (type == "Sequence") {
        std::vector<std::unique_ptr<PostProcessor>> parts;
        for (const Json& part : config::array(config, "processors")) {
            if (auto processor = make_post_processor(part)) parts.push_back(std::move(processor));
        }
        return std::make_unique<Sequence>(std::move(parts));
    }
    throw ValueError("tokenizer definition: unsupported post-processor \"" + type + "\"");
}

}  // namespace quillora::tokenizer
