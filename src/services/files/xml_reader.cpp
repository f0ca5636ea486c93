#include "services/files/xml_reader.h"

#include "core/error.h"
#include "core/text.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace quillora::xml {

namespace {

constexpr std::size_t READ_PIECE = 64 * 1024;
// "&#x0000000000041;" and the like: longer references are refused.
constexpr std::size_t MAX_REFERENCE_BYTES = 32;
const std::string XML_NAMESPACE = "http://www.w3.org/XML/1998/namespace";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_name_end(char c) { return is_blank(c) || c == '/' || c == '>' || c == '='; }

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// A character a reference may name: XML's Char production.
bool is_xml_char(std::uint32_t cp) {
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
           (cp >= 0x10000 && cp <= 0x10FFFF);
}

// Turns a source of UTF-16 or Latin-1 bytes into one of UTF-8 bytes.
class Transcoder {
public:
    enum class From { Utf16LittleEndian, Utf16BigEndian, Latin1 };

    Transcoder(From from, std::string pending, ByteSource raw)
        : from_(from), raw_(std::move(raw)), carry_(std::move(pending)) {}

    std::size_t read(char* buffer, std::size_t size) {
        while (out_pos_ == out_.size() && !done_) convert_more();
        const std::size_t n = std::min(size, out_.size() - out_pos_);
        std::memcpy(buffer, out_.data() + out_pos_, n);
        out_pos_ += n;
        return n;
    }

private:
    void convert_more() {
        out_.clear();
        out_pos_ = 0;
        char piece[READ_PIECE];
        const std::size_t got = raw_(piece, sizeof piece);
        carry_.append(piece, got);
        if (got == 0) done_ = true;
        if (from_ == From::Latin1) {
            for (const char c : carry_) text::append_utf8(out_, static_cast<unsigned char>(c));
            carry_.clear();
            return;
        }
        std::size_t i = 0;
        while (i + 2 <= carry_.size()) {
            const std::uint32_t unit = unit_at(i);
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                if (i + 4 > carry_.size()) break;  // the pair's second half is still to come
                const std::uint32_t low = unit_at(i + 2);
                if (low < 0xDC00 || low > 0xDFFF) throw Error("malformed XML: an unpaired UTF-16 surrogate");
                text::append_utf8(out_, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                i += 4;
            } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                throw Error("malformed XML: an unpaired UTF-16 surrogate");
            } else {
                text::append_utf8(out_, unit);
                i += 2;
            }
        }
        carry_.erase(0, i);
        if (done_ && !carry_.empty()) throw Error("malformed XML: the UTF-16 text ends inside a character");
    }

    std::uint32_t unit_at(std::size_t i) const {
        const auto a = static_cast<unsigned char>(carry_[i]);
        const auto b = static_cast<unsigned char>(carry_[i + 1]);
        return from_ == From::Utf16LittleEndian ? (b << 8) | a : (a << 8) | b;
    }

    From from_;
    ByteSource raw_;
    std::string carry_;
    std::string out_;
    std::size_t out_pos_ = 0;
    bool done_ = false;
};

ByteSource transcoding(Transcoder::From from, std::string pending, ByteSource raw) {
    auto transcoder = std::make_shared<Transcoder>(from, std::move(pending), std::move(raw));
    return [transcoder](char* buffer, std::size_t size) { return transcoder->read(buffer, size); };
}

}  // namespace

Reader::Reader(ByteSource source, std::string name, const Limits& limits, std::int64_t& elements_left)
    : source_(std::move(source)), name_(std::move(name)), limits_(limits), elements_left_(elements_left) {
    buffer_.resize(READ_PIECE);
    bindings_.push_back({"xml", XML_NAMESPACE, -1});
    innermost_.emplace("xml", 0);
    read_prolog();
}

// ------------------------------------------------------------------ reading bytes

bool Reader::refill() {
    if (at_source_end_) return false;
    // Keep only the bytes still to be read or checked, at the front.
    const std::size_t keep_from = std::min(pos_, validated_);
    if (keep_from > 0) {
        std::memmove(buffer_.data(), buffer_.data() + keep_from, end_ - keep_from);
        end_ -= keep_from;
        validated_ -= keep_from;
        pos_ -= keep_from;
    }
    if (buffer_.size() - end_ < READ_PIECE / 2) buffer_.resize(std::max(buffer_.size() * 2, end_ + READ_PIECE));
    const std::size_t got = source_(buffer_.data() + end_, buffer_.size() - end_);
    if (got == 0) at_source_end_ = true;
    end_ += got;
    validate_new_bytes();
    return got > 0;
}

bool Reader::ensure(std::size_t bytes) {
    while (end_ - pos_ < bytes) {
        if (!refill()) return false;
    }
    return true;
}

void Reader::validate_new_bytes() {
    if (!validating_) return;
    const std::string_view unchecked(buffer_.data() + validated_, end_ - validated_);
    const std::size_t checkable = at_source_end_ ? unchecked.size() : text::complete_prefix_length(unchecked);
    if (!text::is_valid_utf8(unchecked.substr(0, checkable))) fail("the text is not valid UTF-8");
    validated_ += checkable;
}

// ------------------------------------------------------------------ the prolog

void Reader::read_prolog() {
    // Bytes are checked as UTF-8 once the encoding is known and they are.
    detect_encoding();
    validating_ = true;
    validated_ = pos_;
    validate_new_bytes();
}

void Reader::detect_encoding() {
    // The byte-order mark or the first characters tell the encoding.
    ensure(4);
    const std::string_view head(buffer_.data() + pos_, end_ - pos_);
    auto transcode_rest = [&](Transcoder::From from, std::size_t skip) {
        std::string pending(head.substr(skip));
        pos_ = end_ = validated_ = 0;
        at_source_end_ = false;
        source_ = transcoding(from, std::move(pending), std::move(source_));
        ensure(1);
    };
    if (head.substr(0, 2) == "\xFF\xFE") {
        transcode_rest(Transcoder::From::Utf16LittleEndian, 2);
    } else if (head.substr(0, 2) == "\xFE\xFF") {
        transcode_rest(Transcoder::From::Utf16BigEndian, 2);
    } else if (head.substr(0, 4) == std::string_view("<\0?\0", 4)) {
        transcode_rest(Transcoder::From::Utf16LittleEndian, 0);
    } else if (head.substr(0, 4) == std::string_view("\0<\0?", 4)) {
        transcode_rest(Transcoder::From::Utf16BigEndian, 0);
    } else if (head.substr(0, 3) == "\xEF\xBB\xBF") {
        pos_ += 3;
    }

    ensure(6);
    const std::string_view start(buffer_.data() + pos_, end_ - pos_);
    if (start.size() < 6 || start.substr(0, 5) != "<?xml" || !is_blank(start[5])) return;
    std::size_t close = std::string::npos;
    while ((close = std::string_view(buffer_.data() + pos_, end_ - pos_).find("?>")) == std::string::npos) {
        if (end_ - pos_ > limits_.max_tag_bytes || !refill()) fail("the XML declaration does not end");
    }
    const std::string declaration(buffer_.data() + pos_, close);
    pos_ += close + 2;
    const std::size_t key = declaration.find("encoding");
    if (key == std::string::npos) return;
    const std::size_t quote = declaration.find_first_of("\"'", key);
    if (quote == std::string::npos) fail("the XML declaration is malformed");
    const std::size_t quote_end = declaration.find(declaration[quote], quote + 1);
    if (quote_end == std::string::npos) fail("the XML declaration is malformed");
    const std::string encoding = lower_ascii(std::string_view(declaration).substr(quote + 1, quote_end - quote - 1));
    if (encoding == "utf-8" || encoding == "utf8" || encoding == "us-ascii" || encoding == "ascii") return;
    // A part that declares UTF-16 but was read as single bytes holds ASCII
    // so far, and is read on as UTF-8.
    if (encoding.rfind("utf-16", 0) == 0) return;
    if (encoding == "iso-8859-1" || encoding == "latin1" || encoding == "latin-1" || encoding == "l1") {
        std::string pending(buffer_.data() + pos_, end_ - pos_);
        pos_ = end_ = validated_ = 0;
        at_source_end_ = false;
        source_ = transcoding(Transcoder::From::Latin1, std::move(pending), std::move(source_));
        return;
    }
    fail("the encoding " + encoding + " is not supported");
}

// ------------------------------------------------------------------ tokens

Reader::Token Reader::advance(std::string* text_out) {
    if (pending_end_) {
        pending_end_ = false;
        close_element();
        return Token::End;
    }
    while (true) {
        read_text(text_out);
        if (pos_ >= end_ && !ensure(1)) {
            if (!open_.empty()) fail("unexpected end of the document");
            if (!seen_root_) fail("no root element");
            return Token::EndOfDocument;
        }
        Token token = Token::Start;
        if (read_markup(text_out, token)) return token;
    }
}

void Reader::read_text(std::string* out) {
    while (true) {
        if (pos_ >= end_ && !refill()) return;
        if (!open_.empty() && out == nullptr) {
            // Skipped text: only its end and its references matter.
            const char* const start = buffer_.data() + pos_;
            const std::size_t available = end_ - pos_;
            const void* lt = std::memchr(start, '<', available);
            const std::size_t run = lt ? static_cast<const char*>(lt) - start : available;
            const void* amp = std::memchr(start, '&', run);
            if (amp) {
                pos_ += static_cast<const char*>(amp) - start;
                decode_reference(nullptr);
                continue;
            }
            pos_ += run;
            if (lt) return;
            continue;
        }
        while (pos_ < end_) {
            const char c = buffer_[pos_];
            if (c == '<') return;
            if (open_.empty()) {
                if (!is_blank(c)) fail(seen_root_ ? "text after the root element" : "text before the root element");
                ++pos_;
                continue;
            }
            if (c == '&') {
                decode_reference(out);
                continue;
            }
            if (c == '\r') {
                // "\r\n" and a lone "\r" both end a line as "\n".
                ensure(2);
                ++pos_;
                if (pos_ < end_ && buffer_[pos_] == '\n') ++pos_;
                append_checked(*out, "\n");
                continue;
            }
            std::size_t run_end = pos_ + 1;
            while (run_end < end_) {
                const char d = buffer_[run_end];
                if (d == '<' || d == '&' || d == '\r') break;
                ++run_end;
            }
            append_checked(*out, std::string_view(buffer_.data() + pos_, run_end - pos_));
            pos_ = run_end;
        }
    }
}

void Reader::decode_reference(std::string* out) {
    ensure(MAX_REFERENCE_BYTES);
    const std::string_view rest(buffer_.data() + pos_, std::min(MAX_REFERENCE_BYTES, end_ - pos_));
    const std::size_t semicolon = rest.find(';');
    if (semicolon == std::string_view::npos) fail("an entity reference does not end");
    std::string decoded;
    append_reference(rest.substr(1, semicolon - 1), decoded);
    pos_ += semicolon + 1;
    if (out) append_checked(*out, decoded);
}

void Reader::append_reference(std::string_view name, std::string& out) const {
    if (name == "lt")
        out += '<';
    else if (name == "gt")
        out += '>';
    else if (name == "amp")
        out += '&';
    else if (name == "quot")
        out += '"';
    else if (name == "apos")
        out += '\'';
    else if (name.size() >= 2 && name[0] == '#') {
        const bool hex = name[1] == 'x';
        const std::string_view digits = name.substr(hex ? 2 : 1);
        if (digits.empty()) fail("an empty character reference");
        std::uint32_t cp = 0;
        for (const char c : digits) {
            int digit = -1;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (hex && c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (hex && c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            if (digit < 0) fail("a malformed character reference");
            cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
            if (cp > 0x10FFFF) fail("a character reference beyond Unicode");
        }
        if (!is_xml_char(cp)) fail("a character reference to a character XML does not allow");
        text::append_utf8(out, cp);
    } else {
        fail("the undeclared entity &" + std::string(name) + ";");
    }
}

bool Reader::read_markup(std::string* out, Token& token) {
    ensure(2);
    const char next = pos_ + 1 < end_ ? buffer_[pos_ + 1] : '\0';
    if (next == '/') {
        read_end_tag();
        token = Token::End;
        return true;
    }
    // Processing instructions, comments and character data give no token.
    if (next == '?') {
        pos_ += 2;
        consume_until("?>", nullptr);
        return false;
    }
    if (next == '!') {
        ensure(9);
        const std::string_view head(buffer_.data() + pos_, std::min<std::size_t>(9, end_ - pos_));
        if (head.substr(0, 4) == "<!--") {
            pos_ += 4;
            consume_until("-->", nullptr);
            return false;
        }
        if (head == "<![CDATA[") {
            if (open_.empty()) fail("character data outside the root element");
            pos_ += 9;
            if (!out) {
                consume_until("]]>", nullptr);
                return false;
            }
            // Line ends inside read as they do anywhere else.
            std::string data;
            consume_until("]]>", &data);
            text::normalise_line_ends(data);
            append_checked(*out, data);
            return false;
        }
        if (head.substr(0, 9) == "<!DOCTYPE") fail("document type declarations are not accepted");
        fail("unknown markup");
    }
    read_start_tag();
    token = Token::Start;
    return true;
}

void Reader::consume_until(std::string_view terminator, std::string* out) {
    while (true) {
        const std::string_view available(buffer_.data() + pos_, end_ - pos_);
        const std::size_t found = available.find(terminator);
        if (found != std::string_view::npos) {
            if (out) append_checked(*out, available.substr(0, found));
            pos_ += found + terminator.size();
            return;
        }
        // The last bytes may begin the terminator: keep them for the next piece.
        const std::size_t safe = available.size() >= terminator.size() ? available.size() - terminator.size() + 1 : 0;
        if (out) append_checked(*out, available.substr(0, safe));
        pos_ += safe;
        if (!refill()) fail("unexpected end of the document");
    }
}

void Reader::read_start_tag() {
    // Find the tag's end, outside quoted values, reading on as needed.
    std::size_t scanned = 1;
    char quote = 0;
    while (true) {
        const char* data = buffer_.data() + pos_;
        const std::size_t available = end_ - pos_;
        while (scanned < available) {
            const char c = data[scanned];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                break;
            }
            ++scanned;
        }
        if (scanned < available) break;
        if (scanned > limits_.max_tag_bytes)
            exceed("holds a tag longer than " + std::to_string(limits_.max_tag_bytes) + " bytes");
        if (!ensure(scanned + 1)) fail("unexpected end of the document");
    }
    if (open_.empty() && seen_root_) fail("a second root element");
    if (open_.size() >= limits_.max_depth)
        exceed("nests elements more than " + std::to_string(limits_.max_depth) + " deep");
    if (--elements_left_ < 0) exceed("holds more elements than a document may");

    const std::size_t begin = pos_ + 1;
    std::size_t end = pos_ + scanned;  // at '>'
    const bool self_closing = end > begin && buffer_[end - 1] == '/';
    if (self_closing) --end;
    std::size_t name_end = begin;
    while (name_end < end && !is_name_end(buffer_[name_end])) ++name_end;
    if (name_end == begin) fail("an element without a name");
    element_name_.assign(buffer_.data() + begin, name_end - begin);

    open_.push_back({static_cast<std::uint32_t>(open_names_.size()), static_cast<std::uint32_t>(element_name_.size()),
                     static_cast<std::uint32_t>(bindings_.size())});
    open_names_ += element_name_;
    parse_attributes(name_end, end);
    pos_ += scanned + 1;

    const std::size_t colon = element_name_.find(':');
    element_local_ = colon == std::string::npos ? 0 : colon + 1;
    element_ns_ =
        resolve(colon == std::string::npos ? std::string_view() : std::string_view(element_name_).substr(0, colon));
    if (colon != std::string::npos && element_ns_ < 0)
        fail("the namespace prefix of " + element_name_ + " is not declared");
    for (Attribute& attribute : attributes_) {
        if (attribute.local_offset == 0) continue;
        const std::string_view prefix(attribute_text_.data() + attribute.name_begin, attribute.local_offset - 1);
        if (prefix == "xmlns") continue;
        attribute.ns = resolve(prefix);
        if (attribute.ns < 0) fail("the namespace prefix " + std::string(prefix) + " is not declared");
    }
    seen_root_ = true;
    pending_end_ = self_closing;
}

void Reader::parse_attributes(std::size_t begin, std::size_t end) {
    attributes_.clear();
    attribute_text_.clear();
    std::size_t i = begin;
    while (true) {
        const std::size_t before_blank = i;
        while (i < end && is_blank(buffer_[i])) ++i;
        if (i >= end) return;
        if (i == before_blank) fail("attributes must be separated by blanks");
        if (attributes_.size() >= limits_.max_attributes) {
            exceed("holds an element with more than " + std::to_string(limits_.max_attributes) + " attributes");
        }
        const std::size_t name_begin = i;
        while (i < end && !is_name_end(buffer_[i])) ++i;
        if (i == name_begin) fail("a malformed attribute");
        const std::string_view name(buffer_.data() + name_begin, i - name_begin);
        while (i < end && is_blank(buffer_[i])) ++i;
        if (i >= end || buffer_[i] != '=') fail("the attribute " + std::string(name) + " has no value");
        ++i;
        while (i < end && is_blank(buffer_[i])) ++i;
        if (i >= end || (buffer_[i] != '"' && buffer_[i] != '\'')) fail("an attribute value without quotes");
        const char quote = buffer_[i++];
        const std::size_t value_begin = i;
        while (i < end && buffer_[i] != quote) ++i;
        if (i >= end) fail("an attribute value does not end");
        const std::string_view raw(buffer_.data() + value_begin, i - value_begin);
        ++i;

        Attribute attribute{};
        attribute.name_begin = static_cast<std::uint32_t>(attribute_text_.size());
        attribute.name_size = static_cast<std::uint32_t>(name.size());
        const std::size_t colon = name.find(':');
        attribute.local_offset = colon == std::string_view::npos ? 0 : static_cast<std::uint32_t>(colon + 1);
        attribute.ns = -1;
        attribute_text_ += name;
        attribute.value_begin = static_cast<std::uint32_t>(attribute_text_.size());
        decode_attribute_value(raw);
        attribute.value_size = static_cast<std::uint32_t>(attribute_text_.size() - attribute.value_begin);
        attributes_.push_back(attribute);

        const std::string_view value(attribute_text_.data() + attribute.value_begin, attribute.value_size);
        if (name == "xmlns")
            bind("", value);
        else if (name.substr(0, 6) == "xmlns:")
            bind(name.substr(6), value);
    }
}

void Reader::decode_attribute_value(std::string_view raw) {
    std::size_t i = 0;
    while (i < raw.size()) {
        const char c = raw[i];
        if (c == '<') fail("an attribute value holds '<'");
        if (c == '&') {
            const std::size_t semicolon = raw.find(';', i);
            if (semicolon == std::string_view::npos || semicolon - i > MAX_REFERENCE_BYTES) {
                fail("an entity reference does not end");
            }
            append_reference(raw.substr(i + 1, semicolon - i - 1), attribute_text_);
            i = semicolon + 1;
            continue;
        }
        if (c == '\r') {
            // A line end inside a value reads as one blank.
            attribute_text_ += ' ';
            if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
        } else {
            attribute_text_ += c == '\t' || c == '\n' ? ' ' : c;
        }
        ++i;
    }
}

void Reader::read_end_tag() {
    const std::size_t limit = limits_.max_tag_bytes;
    std::size_t close = std::string::npos;
    while ((close = std::string_view(buffer_.data() + pos_, end_ - pos_).find('>')) == std::string::npos) {
        if (end_ - pos_ > limit) exceed("holds a tag longer than " + std::to_string(limit) + " bytes");
        if (!refill()) fail("unexpected end of the document");
    }
    std::string_view name(buffer_.data() + pos_ + 2, close - 2);
    while (!name.empty() && is_blank(name.back())) name.remove_suffix(1);
    if (open_.empty()) fail("an end tag without a start");
    const Open& top = open_.back();
    const std::string_view expected(open_names_.data() + top.name_begin, top.name_size);
    if (name != expected) fail("the end tag " + std::string(name) + " does not close " + std::string(expected));
    pos_ += close + 1;
    close_element();
}

void Reader::close_element() {
    const Open top = open_.back();
    open_.pop_back();
    open_names_.resize(top.name_begin);
    while (bindings_.size() > top.bindings) {
        const Binding& binding = bindings_.back();
        if (binding.shadowed >= 0) {
            innermost_.find(binding.prefix)->second = binding.shadowed;
        } else {
            innermost_.erase(innermost_.find(binding.prefix));
        }
        bindings_.pop_back();
        ++bindings_version_;
    }
}

void Reader::bind(std::string_view prefix, std::string_view uri) {
    const int index = static_cast<int>(bindings_.size());
    const auto found = innermost_.find(prefix);
    const int shadowed = found == innermost_.end() ? -1 : found->second;
    bindings_.push_back({std::string(prefix), std::string(uri), shadowed});
    ++bindings_version_;
    if (found == innermost_.end())
        innermost_.emplace(std::string(prefix), index);
    else
        found->second = index;
}

int Reader::resolve(std::string_view prefix) {
    // Elements mostly share one prefix, and declarations change rarely.
    if (resolved_.bindings_version == bindings_version_ && resolved_.prefix == prefix) return resolved_.binding;
    const auto found = innermost_.find(prefix);
    int binding = found == innermost_.end() ? -1 : found->second;
    // An empty default namespace declaration means no namespace.
    if (binding >= 0 && prefix.empty() && bindings_[static_cast<std::size_t>(binding)].uri.empty()) binding = -1;
    resolved_ = {std::string(prefix), binding, bindings_version_};
    return binding;
}

void Reader::append_checked(std::string& out, std::string_view piece) {
    if (out.size() + piece.size() > limits_.max_text_bytes) exceed("holds too much text");
    out += piece;
}

// ------------------------------------------------------------------ the interface

bool Reader::next_child() { return advance(nullptr) == Token::Start; }

bool Reader::next_child(std::string_view ns, std::string_view local) {
    while (next_child()) {
        if (is(ns, local)) return true;
        skip();
    }
    return false;
}

void Reader::enter_root(std::string_view ns, std::string_view local) {
    if (!next_child()) fail("no root element");
    if (!is(ns, local)) fail("the root element is not " + std::string(local));
}

bool Reader::is(std::string_view ns, std::string_view local) const {
    if (std::string_view(element_name_).substr(element_local_) != local) return false;
    const std::string_view uri = element_ns_ < 0 ? std::string_view() : std::string_view(bindings_[element_ns_].uri);
    return uri == ns;
}

void Reader::skip() {
    std::size_t depth = 1;
    while (depth > 0) {
        const Token token = advance(nullptr);
        if (token == Token::Start)
            ++depth;
        else if (token == Token::End)
            --depth;
        else
            fail("unexpected end of the document");
    }
}

std::string Reader::text() {
    std::string collected;
    append_text(collected);
    return collected;
}

void Reader::append_text(std::string& out) {
    while (true) {
        const Token token = advance(&out);
        if (token == Token::Start)
            skip();
        else if (token == Token::End)
            return;
        else
            fail("unexpected end of the document");
    }
}

std::string_view Reader::attribute(std::string_view qualified_name) const {
    for (const Attribute& attribute : attributes_) {
        if (std::string_view(attribute_text_.data() + attribute.name_begin, attribute.name_size) == qualified_name) {
            return {attribute_text_.data() + attribute.value_begin, attribute.value_size};
        }
    }
    return {};
}

std::string_view Reader::attribute(std::string_view ns, std::string_view local) const {
    for (const Attribute& attribute : attributes_) {
        if (attribute.ns < 0) continue;
        const std::string_view name(attribute_text_.data() + attribute.name_begin, attribute.name_size);
        if (name.substr(attribute.local_offset) == local && bindings_[attribute.ns].uri == ns) {
            return {attribute_text_.data() + attribute.value_begin, attribute.value_size};
        }
    }
    return {};
}

bool Reader::has_attribute(std::string_view qualified_name) const {
    for (const Attribute& attribute : attributes_) {
        if (std::string_view(attribute_text_.data() + attribute.name_begin, attribute.name_size) == qualified_name)
            return true;
    }
    return false;
}

void Reader::fail(const std::string& why) const { throw Error("malformed XML in " + name_ + ": " + why); }

void Reader::exceed(const std::string& why) const { throw Error(name_ + " " + why); }

}  // namespace quillora::xml
