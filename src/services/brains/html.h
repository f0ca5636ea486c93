#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Reading web pages: a small HTML tokenizer and the decoding of a page's bytes
// by the character set it declares. Enough for taking a page's visible text;
// it builds no document tree.
namespace quillora::html {

struct Attribute {
    std::string name;                  // lower case
    std::optional<std::string> value;  // none for a bare attribute; character references decoded

    bool operator==(const Attribute&) const = default;
};
using Attributes = std::vector<Attribute>;

// What the tokenizer reports, in document order.
class TokenHandler {
public:
    virtual ~TokenHandler() = default;

    // `tag` is in lower case. A self-closing tag ("<br/>") is reported as a
    // start tag followed at once by its end tag.
    virtual void handle_starttag(const std::string& tag, const Attributes& attributes) = 0;
    virtual void handle_endtag(const std::string& tag) = 0;
    // One run of text, character references decoded (except inside script and
    // style, whose content is reported as it stands).
    virtual void handle_data(const std::string& data) = 0;
    // Asked after every token; false ends the tokenizing there.
    virtual bool wants_more() const { return true; }
};

// Tokenizes a whole document in one pass:
// - the content of script and style elements is raw text, in which no tag is
//   recognised, up to the matching end tag;
// - comments, declarations ("<!DOCTYPE ...>", "<![CDATA[...]]>") and
//   processing instructions give nothing;
// - a "<" that starts no markup is text;
// - a tag, comment or declaration still open at the end of the input gives
//   nothing, and neither does what follows it;
// - text is split into runs only at markup.
// The input is UTF-8 text or raw bytes of an ASCII-compatible encoding; only
// ASCII bytes are markup. Linear in the input's length.
void tokenize(std::string_view document, TokenHandler& handler);

// Decodes the character references of a text as the HTML standard does:
// named ones (the closing ";" optional for the historic names), decimal and
// hexadecimal ones. A reference that names nothing stays as written.
std::string unescape(std::string_view text);

// The page as UTF-8 text, decoded by the first declaration of its character
// set that names one this program knows: a byte-order mark, the response's
// Content-Type header, then a meta tag of the page (before its body). UTF-8
// when nothing is declared. Labels of Latin-1 and ASCII decode as
// Windows-1252, as browsers do. Bytes the character set cannot decode are
// dropped.
std::string decode_page(std::string_view body, const std::optional<std::string>& content_type = std::nullopt);

}  // namespace quillora::html
