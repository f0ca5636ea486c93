#include "services/embeddings/tokenizer/normalizers.h"

#include "core/error.h"
#include "core/text.h"
#include "services/embeddings/tokenizer/config.h"
#include "services/embeddings/tokenizer/pattern.h"
#include "services/embeddings/tokenizer/unicode.h"

#include <optional>
#include <vector>

namespace quillora::tokenizer {

namespace {

template <class Keep>
void filter_chars(std::string& text, Keep keep) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        const char32_t c = unicode::next_code_point(text, i);
        if (keep(c)) out.append(text, at, i - at);
    }
    text = std::move(out);
}

class UnicodeForm : public Normalizer {
public:
    explicit UnicodeForm(unicode::Form form) : form_(form) {}
    void normalize(std::string& text) const override { text = unicode::normalize(text, form_); }

private:
    unicode::Form form_;
};

void lowercase(std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) unicode::append_lowercase(out, unicode::next_code_point(text, i));
    text = std::move(out);
}

void strip_accents(std::string& text) {
    filter_chars(text, [](char32_t c) { return !unicode::is_combining_mark(c); });
}

class Lowercase : public Normalizer {
public:
    void normalize(std::string& text) const override { lowercase(text); }
};

class StripAccents : public Normalizer {
public:
    void normalize(std::string& text) const override { strip_accents(text); }
};

class Strip : public Normalizer {
public:
    Strip(bool left, bool right) : left_(left), right_(right) {}
    void normalize(std::string& text) const override {
        std::size_t begin = 0;
        std::size_t end = text.size();
        if (left_) {
            while (begin < end) {
                std::size_t next = begin;
                if (!unicode::is_whitespace(unicode::next_code_point(text, next))) break;
                begin = next;
            }
        }
        if (right_) {
            while (end > begin) {
                std::size_t start = end - 1;
                while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
                std::size_t probe = start;
                if (!unicode::is_whitespace(unicode::next_code_point(text, probe))) break;
                end = start;
            }
        }
        text = text.substr(begin, end - begin);
    }

private:
    bool left_;
    bool right_;
};

class Replace : public Normalizer {
public:
    Replace(std::string_view pattern, std::string content) : regex_(pattern), content_(std::move(content)) {}
    void normalize(std::string& text) const override {
        const std::vector<Span> spans = regex_.find_matches(text);
        std::string out;
        out.reserve(text.size());
        for (const Span& span : spans) {
            if (span.is_match)
                out += content_;
            else
                out.append(text, span.start, span.end - span.start);
        }
        text = std::move(out);
    }

private:
    Regex regex_;
    std::string content_;
};

class Prepend : public Normalizer {
public:
    explicit Prepend(std::string prefix) : prefix_(std::move(prefix)) {}
    void normalize(std::string& text) const override {
        if (!text.empty()) text.insert(0, prefix_);
    }

private:
    std::string prefix_;
};

bool is_chinese_char(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
           (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

class BertNormalizer : public Normalizer {
public:
    BertNormalizer(bool clean_text, bool handle_chinese_chars, std::optional<bool> strip_accents, bool lowercase)
        : clean_text_(clean_text),
          handle_chinese_chars_(handle_chinese_chars),
          strip_accents_(strip_accents.value_or(lowercase)),
          lowercase_(lowercase) {}

    void normalize(std::string& text) const override {
        if (clean_text_ || handle_chinese_chars_) {
            std::string out;
            out.reserve(text.size());
            for (std::size_t i = 0; i < text.size();) {
                const char32_t c = unicode::next_code_point(text, i);
                if (clean_text_) {
                    const bool tab_or_newline = c == '\t' || c == '\n' || c == '\r';
                    if (c == 0 || c == 0xFFFD || (!tab_or_newline && unicode::is_other(c))) continue;
                    if (tab_or_newline || unicode::is_whitespace(c)) {
                        out.push_back(' ');
                        continue;
                    }
                }
                if (handle_chinese_chars_ && is_chinese_char(c)) {
                    out.push_back(' ');
                    text::append_utf8(out, c);
                    out.push_back(' ');
                    continue;
                }
                text::append_utf8(out, c);
            }
            text = std::move(out);
        }
        // Unlike StripAccents, BERT's accent stripping drops non-spacing marks only.
        if (strip_accents_) {
            text = unicode::normalize(text, unicode::Form::NFD);
            filter_chars(text, [](char32_t c) { return !unicode::is_nonspacing_mark(c); });
        }
        if (lowercase_) lowercase(text);
    }

private:
    bool clean_text_;
    bool handle_chinese_chars_;
    bool strip_accents_;
    bool lowercase_;
};

class Sequence : public Normalizer {
public:
    explicit Sequence(std::vector<std::unique_ptr<Normalizer>> parts) : parts_(std::move(parts)) {}
    void normalize(std::string& text) const override {
        for (const auto& part : parts_) part->normalize(text);
    }

private:
    std::vector<std::unique_ptr<Normalizer>> parts_;
};

}  // namespace

std::unique_ptr<Normalizer> make_normalizer(const Json& config) {
    if (config.is_null()) return nullptr;
    const std::string type = config::type_of(config, "normalizer");
    if (type == "Sequence") {
        std::vector<std::unique_ptr<Normalizer>> parts;
        for (const Json& part : config::array(config, "normalizers")) {
            if (auto normalizer = make_normalizer(part)) parts.push_back(std::move(normalizer));
        }
        return std::make_unique<Sequence>(std::move(parts));
    }
    if (type == "NFC") return std::make_unique<UnicodeForm>(unicode::Form::NFC);
    if (type == "NFD") return std::make_unique<UnicodeForm>(unicode::Form::NFD);
    if (type == "NFKC") return std::make_unique<UnicodeForm>(unicode::Form::NFKC);
    if (type == "NFKD") return std::make_unique<UnicodeForm>(unicode::Form::NFKD);
    if (type == "Lowercase") return std::make_unique<Lowercase>();
    if (type == "StripAccents") return std::make_unique<StripAccents>();
    if (type == "Strip") {
        return std::make_unique<Strip>(config::boolean(config, "strip_left", true),
                                       config::boolean(config, "strip_right", true));
    }
    if (type == "Replace") {
        return std::make_unique<Replace>(config::pattern(config, "pattern"), config::string(config, "content"));
    }
    if (type == "Prepend") return std::make_unique<Prepend>(config::string(config, "prepend"));
    if (type == "BertNormalizer") {
        std::optional<bool> strip;
        if (config.contains("strip_accents") && !config["strip_accents"].is_null())
            strip = config::boolean(config, "strip_accents", false);
        return std::make_unique<BertNormalizer>(config::boolean(config, "clean_text", true),
                                                config::boolean(config, "handle_chinese_chars", true), strip,
                                                config::boolean(config, "lowercase", true));
    }
    throw ValueError("tokenizer definition: unsupported normalizer \"" + type + "\"");
}

}  // namespace quillora::tokenizer
