#include "services/embeddings/tokenizer/unicode.h"

#include "core/error.h"
#include "core/text.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include <memory>

namespace quillora::tokenizer::unicode {

namespace {

// The Hugging Face library takes normalization forms and combining marks from
// Unicode 9.0 tables and general categories (punctuation, "other") from
// Unicode 8.0 tables, while ICU knows later versions. Characters assigned
// after those versions are treated as the library treats them: unknown.
constexpr std::uint8_t normalization_unicode_major = 9;
constexpr std::uint8_t category_unicode_major = 8;

bool assigned_by(char32_t c, std::uint8_t major) {
    UVersionInfo age;
    u_charAge(static_cast<UChar32>(c), age);
    return age[0] <= major;
}

const icu::Normalizer2& base_normalizer(Form form) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = nullptr;
    switch (form) {
        case Form::NFC:
            normalizer = icu::Normalizer2::getNFCInstance(status);
            break;
        case Form::NFD:
            normalizer = icu::Normalizer2::getNFDInstance(status);
            break;
        case Form::NFKC:
            normalizer = icu::Normalizer2::getNFKCInstance(status);
            break;
        case Form::NFKD:
            normalizer = icu::Normalizer2::getNFKDInstance(status);
            break;
    }
    if (U_FAILURE(status) || normalizer == nullptr) throw Error("Unicode normalization is not available");
    return *normalizer;
}

// A normalizer that leaves characters of later Unicode versions alone.
class VersionedNormalizer {
public:
    explicit VersionedNormalizer(Form form) {
        UErrorCode status = U_ZERO_ERROR;
        known_ = std::make_unique<icu::UnicodeSet>(icu::UnicodeString(u"[:age=9.0:]"), status);
        if (U_FAILURE(status)) throw Error("Unicode character data is not available");
        known_->freeze();
        filtered_ = std::make_unique<icu::FilteredNormalizer2>(base_normalizer(form), *known_);
    }
    const icu::Normalizer2& get() const { return *filtered_; }

private:
    std::unique_ptr<icu::UnicodeSet> known_;
    std::unique_ptr<icu::FilteredNormalizer2> filtered_;
};

const icu::Normalizer2& normalizer_for(Form form) {
    static const VersionedNormalizer nfc(Form::NFC), nfd(Form::NFD), nfkc(Form::NFKC), nfkd(Form::NFKD);
    switch (form) {
        case Form::NFC:
            return nfc.get();
        case Form::NFD:
            return nfd.get();
        case Form::NFKC:
            return nfkc.get();
        case Form::NFKD:
            return nfkd.get();
    }
    return nfc.get();
}

}  // namespace

std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead >> 5) == 0x6) return 2;
    if ((lead >> 4) == 0xE) return 3;
    return 4;
}

char32_t next_code_point(std::string_view utf8, std::size_t& i) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    const std::size_t n = sequence_length(lead);
    char32_t c = n == 1 ? lead : n == 2 ? (lead & 0x1F) : n == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t k = 1; k < n && i + k < utf8.size(); ++k)
        c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += n;
    return c;
}

bool is_whitespace(char32_t c) {
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_numeric(char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_alphanumeric(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) || is_numeric(c);
}

bool is_punctuation(char32_t c) {
    if (c < 0x80)
        return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
               (c >= 0x7B && c <= 0x7E);
    if (!assigned_by(c, category_unicode_major)) return false;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_CONNECTOR_PUNCTUATION:
        case U_DASH_PUNCTUATION:
        case U_START_PUNCTUATION:
        case U_END_PUNCTUATION:
        case U_INITIAL_PUNCTUATION:
        case U_FINAL_PUNCTUATION:
        case U_OTHER_PUNCTUATION:
            return true;
        default:
            return false;
    }
}

bool is_combining_mark(char32_t c) {
    if (c < 0x300 || !assigned_by(c, normalization_unicode_major)) return false;
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK || type == U_ENCLOSING_MARK;
}

bool is_nonspacing_mark(char32_t c) {
    return c >= 0x300 && assigned_by(c, category_unicode_major) &&
           u_charType(static_cast<UChar32>(c)) == U_NON_SPACING_MARK;
}

bool is_other(char32_t c) {
    if (!assigned_by(c, category_unicode_major)) return false;
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_PRIVATE_USE_CHAR || type == U_SURROGATE;
}

bool is_word_char(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    const auto code = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(code, UCHAR_ALPHABETIC) || u_hasBinaryProperty(code, UCHAR_JOIN_CONTROL)) return true;
    const auto type = u_charType(code);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_CONNECTOR_PUNCTUATION || type == U_NON_SPACING_MARK ||
           type == U_COMBINING_SPACING_MARK || type == U_ENCLOSING_MARK;
}

void append_lowercase(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
        return;
    }
    // U+0130 is the one character whose unconditional lower case is two characters.
    if (c == 0x130) {
        out += "i\xcc\x87";
        return;
    }
    text::append_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
}

std::string normalize(std::string_view utf8, Form form) {
    const icu::Normalizer2& normalizer = normalizer_for(form);
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString source =
        icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    if (normalizer.isNormalized(source, status) && U_SUCCESS(status)) return std::string(utf8);
    status = U_ZERO_ERROR;
    const icu::UnicodeString result = normalizer.normalize(source, status);
    if (U_FAILURE(status)) throw Error("Unicode normalization failed");
    std::string out;
    result.toUTF8String(out);
    return out;
}

}  // namespace quillora::tokenizer::unicode
