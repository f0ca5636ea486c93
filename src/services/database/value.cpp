#include "services/database/value.h"

#include "core/error.h"

#include <cmath>

namespace quillora::database {

namespace {

[[noreturn]] void wrong_kind(const Value& value, std::string_view wanted) {
    throw ValueError("expected " + std::string(wanted) + ", found " + std::string(value.kind_name()));
}

}  // namespace

std::int64_t Value::as_integer() const {
    if (const auto* number = std::get_if<std::int64_t>(&data_)) return *number;
    if (const auto* real = std::get_if<double>(&data_)) {
        constexpr double LIMIT = 9223372036854775808.0;  // 2^63
        if (std::trunc(*real) == *real && *real >= -LIMIT && *real < LIMIT) {
            return static_cast<std::int64_t>(*real);
        }
    }
    wrong_kind(*this, "an integer");
}

double Value::as_real() const {
    if (const auto* real = std::get_if<double>(&data_)) return *real;
    if (const auto* number = std::get_if<std::int64_t>(&data_)) return static_cast<double>(*number);
    wrong_kind(*this, "a real number");
}

const std::string& Value::as_text() const {
    if (const auto* text = std::get_if<std::string>(&data_)) return *text;
    wrong_kind(*this, "a text");
}

const Blob& Value::as_blob() const {
    if (const auto* blob = std::get_if<Blob>(&data_)) return *blob;
    wrong_kind(*this, "a blob");
}

std::optional<std::int64_t> Value::as_optional_integer() const {
    if (is_null()) return std::nullopt;
    return as_integer();
}

std::optional<double> Value::as_optional_real() const {
    if (is_null()) return std::nullopt;
    return as_real();
}

std::optional<std::string> Value::as_optional_text() const {
    if (is_null()) return std::nullopt;
    return as_text();
}

bool Value::is_truthy() const {
    switch (kind()) {
        case Kind::Null:
            return false;
        case Kind::Integer:
            return std::get<std::int64_t>(data_) != 0;
        case Kind::Real:
            return std::get<double>(data_) != 0.0;
        case Kind::Text:
            return !std::get<std::string>(data_).empty();
        case Kind::Blob:
            return !std::get<Blob>(data_).bytes.empty();
    }
    return false;
}

std::string_view Value::kind_name() const {
    switch (kind()) {
        case Kind::Null:
            return "null";
        case Kind::Integer:
            return "integer";
        case Kind::Real:
            return "real";
        case Kind::Text:
            return "text";
        case Kind::Blob:
            return "blob";
    }
    return "unknown";
}

const Value& Row::operator[](std::size_t position) const {
    if (position >= values_.size()) {
        throw ValueError("row has " + std::to_string(values_.size()) + " columns, column " + std::to_string(position) +
                         " was read");
    }
    return values_[position];
}

}  // namespace quillora::database
