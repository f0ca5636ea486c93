#include "core/json.h"

#include "core/error.h"
#include "core/text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace quillora::json {
namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(HEX_DIGITS[(unit >> shift) & 0xF]);
}

void write_string(std::string& out, std::string_view utf8) {
    out.push_back('"');
    for (char32_t cp : text::to_code_points(utf8)) {
        switch (cp) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\b':
                out += "\\b";
                continue;
            case '\f':
                out += "\\f";
                continue;
            default:
                break;
        }
        if (cp >= 0x20 && cp <= 0x7E) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x10000) {
            append_u_escape(out, cp);
        } else {
            const char32_t v = cp - 0x10000;
            append_u_escape(out, 0xD800 + (v >> 10));
            append_u_escape(out, 0xDC00 + (v & 0x3FF));
        }
    }
    out.push_back('"');
}

// `indent` < 0 writes one line with ", " between items; otherwise every item
// goes on a line of its own, `indent` blanks deeper than its container's line
// (`depth` levels in), with "," at the ends of the lines.
void write_value(std::string& out, const Json& value, int indent, int depth) {
    const auto open_item = [&](bool first) {
        if (indent < 0) {
            if (!first) out += ", ";
            return;
        }
        if (!first) out.push_back(',');
        out.push_back('\n');
        out.append(static_cast<std::size_t>(indent * (depth + 1)), ' ');
    };
    const auto close_container = [&](char bracket) {
        if (indent >= 0) {
            out.push_back('\n');
            out.append(static_cast<std::size_t>(indent * depth), ' ');
        }
        out.push_back(bracket);
    };
    switch (value.type()) {
        case Json::value_t::null:
            out += "null";
            return;
        case Json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case Json::value_t::number_integer:
            out += std::to_string(value.get<std::int64_t>());
            return;
        case Json::value_t::number_unsigned:
            out += std::to_string(value.get<std::uint64_t>());
            return;
        case Json::value_t::number_float:
            out += float_repr(value.get<double>());
            return;
        case Json::value_t::string:
            write_string(out, value.get_ref<const std::string&>());
            return;
        case Json::value_t::array: {
            out.push_back('[');
            if (value.empty()) {
                out.push_back(']');
                return;
            }
            bool first = true;
            for (const auto& element : value) {
                open_item(first);
                first = false;
                write_value(out, element, indent, depth + 1);
            }
            close_container(']');
            return;
        }
        case Json::value_t::object: {
            out.push_back('{');
            if (value.empty()) {
                out.push_back('}');
                return;
            }
            bool first = true;
            for (const auto& [key, element] : value.items()) {
                open_item(first);
                first = false;
                write_string(out, key);
                out += ": ";
                write_value(out, element, indent, depth + 1);
            }
            close_container('}');
            return;
        }
        case Json::value_t::binary:
        case Json::value_t::discarded:
            throw ValueError("JSON value of a kind that has no text form");
    }
}

}  // namespace

std::string float_repr(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";

    // Shortest round-trip digits, then Python's layout rule: scientific when the
    // decimal point would sit more than 16 places right or 4 places left.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));

    std::string out;
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const auto e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') digits.push_back(c);
    }
    const int exponent = std::stoi(std::string(sci.substr(e_pos + 1)));
    const int point = exponent + 1;
    const int count = static_cast<int>(digits.size());

    if (point <= -4 || point > 16) {
        out.push_back(digits[0]);
        if (count > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        char exp_text[16];
        std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        out += exp_text;
    } else if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= count) {
        out += digits;
        out.append(static_cast<std::size_t>(point - count), '0');
        out += ".0";
    } else {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(point));
    }
    return out;
}

std::string dumps(const Json& value) {
    std::string out;
    write_value(out, value, -1, 0);
    return out;
}

std::string dumps_indented(const Json& value, int indent) {
    std::string out;
    write_value(out, value, indent < 0 ? 0 : indent, 0);
    return out;
}

namespace {

// Recursive-descent reader with Python's json.loads semantics.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    Json read_document() {
        skip_whitespace();
        Json value = read_value(0);
        skip_whitespace();
        if (pos_ != text_.size()) fail("extra data");
        return value;
    }

private:
    static constexpr int MAX_DEPTH = 1000;

    [[noreturn]] void fail(const char* what) const {
        throw ValueError(std::string("invalid JSON: ") + what + " at offset " + std::to_string(pos_));
    }

    void skip_whitespace() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++pos_;
        }
    }

    bool consume(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    Json read_value(int depth) {
        if (depth > MAX_DEPTH) fail("nesting too deep");
        if (pos_ >= text_.size()) fail("expecting value");
        const char c = text_[pos_];
        if (c == '{') return read_object(depth);
        if (c == '[') return read_array(depth);
        if (c == '"') return Json(read_string());
        if (consume("null")) return Json(nullptr);
        if (consume("true")) return Json(true);
        if (consume("false")) return Json(false);
        if (consume("NaN")) return Json(std::numeric_limits<double>::quiet_NaN());
        if (consume("Infinity")) return Json(std::numeric_limits<double>::infinity());
        if (consume("-Infinity")) return Json(-std::numeric_limits<double>::infinity());
        if (c == '-' || (c >= '0' && c <= '9')) return read_number();
        fail("expecting value");
    }

    Json read_object(int depth) {
        ++pos_;
        Json object = Json::object();
        skip_whitespace();
        if (consume("}")) return object;
        while (true) {
            skip_whitespace();
            if (pos_ >= text_.size() || text_[pos_] != '"') fail("expecting property name in double quotes");
            std::string key = read_string();
            skip_whitespace();
            if (!consume(":")) fail("expecting ':' delimiter");
            skip_whitespace();
            object[key] = read_value(depth + 1);
            skip_whitespace();
            if (consume("}")) return object;
            if (!consume(",")) fail("expecting ',' delimiter");
        }
    }

    Json read_array(int depth) {
        ++pos_;
        Json array = Json::array();
        skip_whitespace();
        if (consume("]")) return array;
        while (true) {
            skip_whitespace();
            array.push_back(read_value(depth + 1));
            skip_whitespace();
            if (consume("]")) return array;
            if (!consume(",")) fail("expecting ',' delimiter");
        }
    }

    unsigned read_hex4() {
        if (pos_ + 4 > text_.size()) fail("invalid \\uXXXX escape");
        unsigned unit = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[pos_++];
            unit <<= 4;
            if (c >= '0' && c <= '9')
                unit |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                unit |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                unit |= static_cast<unsigned>(c - 'A' + 10);
            else
                fail("invalid \\uXXXX escape");
        }
        return unit;
    }

    char32_t read_unicode_escape() {
        const unsigned unit = read_hex4();
        if (unit >= 0xD800 && unit <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
            const std::size_t saved = pos_;
            pos_ += 2;
            const unsigned low = read_hex4();
            if (low >= 0xDC00 && low <= 0xDFFF) return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            pos_ = saved;
        }
        if (unit >= 0xD800 && unit <= 0xDFFF) return 0xFFFD;
        return unit;
    }

    std::string read_string() {
        ++pos_;
        std::string out;
        while (true) {
            const std::size_t run_start = pos_;
            while (pos_ < text_.size() && text_[pos_] != '"' && text_[pos_] != '\\') ++pos_;
            out += text::drop_invalid_utf8(text_.substr(run_start, pos_ - run_start));
            if (pos_ >= text_.size()) fail("unterminated string");
            if (text_[pos_++] == '"') return out;
            if (pos_ >= text_.size()) fail("unterminated string");
            const char escape = text_[pos_++];
            switch (escape) {
                case '"':
                    out.push_back('"');
                    break;
                case '\\':
                    out.push_back('\\');
                    break;
                case '/':
                    out.push_back('/');
                    break;
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'u':
                    text::append_utf8(out, read_unicode_escape());
                    break;
                default:
                    --pos_;
                    fail("invalid escape");
            }
        }
    }

    Json read_number() {
        const std::size_t start = pos_;
        if (text_[pos_] == '-') ++pos_;
        const auto digits = [&] {
            const std::size_t from = pos_;
            while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
            return pos_ - from;
        };
        if (pos_ < text_.size() && text_[pos_] == '0') {
            ++pos_;
        } else if (digits() == 0) {
            pos_ = start;
            fail("expecting value");
        }
        bool is_float = false;
        if (pos_ + 1 < text_.size() && text_[pos_] == '.' && text_[pos_ + 1] >= '0' && text_[pos_ + 1] <= '9') {
            ++pos_;
            digits();
            is_float = true;
        }
        if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            const std::size_t saved = pos_;
            ++pos_;
            if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
            if (digits() == 0)
                pos_ = saved;
            else
                is_float = true;
        }
        const std::string_view number = text_.substr(start, pos_ - start);
        const char* first = number.data();
        const char* last = number.data() + number.size();
        if (!is_float) {
            std::int64_t integer = 0;
            if (std::from_chars(first, last, integer).ec == std::errc()) return Json(integer);
            std::uint64_t natural = 0;
            if (std::from_chars(first, last, natural).ec == std::errc()) return Json(natural);
        }
        double real = 0;
        const auto parsed = std::from_chars(first, last, real);
        if (parsed.ec == std::errc::result_out_of_range) {
            // strtod rounds overflow to infinity and underflow to zero, as Python does.
            return Json(std::strtod(std::string(number).c_str(), nullptr));
        }
        return Json(real);
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

Json loads(std::string_view text) { return Reader(text).read_document(); }

}  // namespace quillora::json
