#include "services/embeddings/tokenizer/definition_reader.h"

#include "core/error.h"

#include <optional>

namespace quillora::tokenizer {

namespace {

class DefinitionSax : public nlohmann::json_sax<Json> {
public:
    explicit DefinitionSax(Definition& out) : out_(out) {}

    bool null() override { return value(Json()); }
    bool boolean(bool v) override { return value(Json(v)); }
    bool number_integer(number_integer_t v) override {
        if (mode_ == Mode::Vocab) {
            if (v < 0 || v >= UINT32_MAX) return fail("vocab ids must be non-negative integers below 2^32 - 1");
            out_.vocab.emplace_back(std::move(vocab_key_), static_cast<std::uint32_t>(v));
            return true;
        }
        return value(Json(v));
    }
    bool number_unsigned(number_unsigned_t v) override {
        if (mode_ == Mode::Vocab) {
            if (v >= UINT32_MAX) return fail("vocab ids must be below 2^32 - 1");
            out_.vocab.emplace_back(std::move(vocab_key_), static_cast<std::uint32_t>(v));
            return true;
        }
        return value(Json(v));
    }
    bool number_float(number_float_t v, const string_t&) override { return value(Json(v)); }
    bool string(string_t& v) override {
        if (mode_ == Mode::Merges) return merge_string(v);
        return value(Json(std::move(v)));
    }
    bool binary(binary_t&) override { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) override {
        if (candidate_ == Candidate::Vocab) {
            candidate_ = Candidate::None;
            mode_ = Mode::Vocab;
            out_.has_vocab_map = true;
            return true;
        }
        return container(Json::object());
    }
    bool key(string_t& k) override {
        if (mode_ == Mode::Vocab) {
            vocab_key_ = std::move(k);
            return true;
        }
        if (mode_ != Mode::Dom) return fail("the merges list holds only texts");
        if (stack_.size() == 1) root_key_ = k;
        if (stack_.size() == 2 && root_key_ == "model") {
            candidate_ = k == "vocab" ? Candidate::Vocab : k == "merges" ? Candidate::Merges : Candidate::None;
        }
        pending_key_ = std::move(k);
        return true;
    }
    bool end_object() override {
        if (mode_ == Mode::Vocab) {
            mode_ = Mode::Dom;
            return true;
        }
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        if (candidate_ == Candidate::Merges) {
            candidate_ = Candidate::None;
            mode_ = Mode::Merges;
            out_.has_merges = true;
            merge_depth_ = 0;
            return true;
        }
        if (mode_ == Mode::Merges) {
            if (merge_depth_ != 0) return fail("a merge is a pair of texts");
            merge_depth_ = 1;
            merge_parts_.clear();
            return true;
        }
        return container(Json::array());
    }
    bool end_array() override {
        if (mode_ == Mode::Merges) {
            if (merge_depth_ == 0) {
                mode_ = Mode::Dom;
                return true;
            }
            if (merge_parts_.size() != 2) return fail("a merge is a pair of texts");
            out_.merges.emplace_back(std::move(merge_parts_[0]), std::move(merge_parts_[1]));
            merge_depth_ = 0;
            return true;
        }
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) override {
        throw ValueError("tokenizer definition is not valid JSON (at byte " + std::to_string(position) +
                         "): " + error.what());
    }

private:
    enum class Mode { Dom, Vocab, Merges };
    enum class Candidate { None, Vocab, Merges };

    bool fail(const std::string& why) { throw ValueError("tokenizer definition: " + why); }

    Json* place(Json&& v) {
        candidate_ = Candidate::None;
        if (stack_.empty()) {
            out_.json = std::move(v);
            return &out_.json;
        }
        Json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        Json& slot = parent[pending_key_];
        slot = std::move(v);
        return &slot;
    }
    bool value(Json&& v) {
        if (mode_ != Mode::Dom)
            return fail(mode_ == Mode::Vocab ? "vocab ids must be integers" : "the merges list holds only texts");
        place(std::move(v));
        return true;
    }
    bool container(Json&& v) {
        if (mode_ != Mode::Dom)
            return fail(mode_ == Mode::Vocab ? "vocab ids must be integers" : "the merges list holds only texts");
        stack_.push_back(place(std::move(v)));
        return true;
    }
    // Merges come as ["a", "b"] pairs or, in older files, as "a b" texts.
    bool merge_string(std::string& v) {
        if (merge_depth_ == 1) {
            merge_parts_.push_back(std::move(v));
            return true;
        }
        const std::size_t space = v.find(' ');
        if (space == std::string::npos || v.find(' ', space + 1) != std::string::npos) {
            return fail("merge \"" + v + "\" is not two tokens separated by one space");
        }
        out_.merges.emplace_back(v.substr(0, space), v.substr(space + 1));
        return true;
    }

    Definition& out_;
    std::vector<Json*> stack_;
    std::string pending_key_;
    std::string root_key_;
    std::string vocab_key_;
    Mode mode_ = Mode::Dom;
    Candidate candidate_ = Candidate::None;
    int merge_depth_ = 0;
    std::vector<std::string> merge_parts_;
};

}  // namespace

Definition read_definition(std::string_view text) {
    Definition definition;
    DefinitionSax sax(definition);
    Json::sax_parse(text.data(), text.data() + text.size(), &sax);
    if (!definition.json.is_object()) throw ValueError("tokenizer definition: the top level must be an object");
    return definition;
}

}  // namespace quillora::tokenizer
