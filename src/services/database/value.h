#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The values that travel between the program and the database engine: bound
// to a statement's "?" places and read back from its rows, by position.
namespace quillora::database {

// Raw bytes of a BLOB column (an embedding, for one).
struct Blob {
    std::vector<std::byte> bytes;

    bool operator==(const Blob&) const = default;
};

// One engine value: NULL, a 64-bit integer, a real number, a UTF-8 text or a
// blob. Converting constructors let a parameter list read as the record's
// fields: `{brain.id, brain.name, brain.template_type, 3, true}`; an empty
// std::optional binds as NULL, a bool as 1 or 0.
class Value {
public:
    enum class Kind { Null, Integer, Real, Text, Blob };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(std::nullopt_t) {}
    Value(bool flag) : data_(std::int64_t{flag ? 1 : 0}) {}
    template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T number)
        : data_(static_cast<std::int64_t>(number)) {}
    template <std::floating_point T>
    Value(T number) : data_(static_cast<double>(number)) {}
    Value(std::string text) : data_(std::move(text)) {}
    Value(std::string_view text) : data_(std::string(text)) {}
    Value(const char* text) : data_(std::string(text)) {}
    Value(Blob blob) : data_(std::move(blob)) {}
    template <class T>
    Value(const std::optional<T>& optional) {
        if (optional) *this = Value(*optional);
    }

    Kind kind() const { return static_cast<Kind>(data_.index()); }
    bool is_null() const { return kind() == Kind::Null; }

    // Strict readers: each throws ValueError when the value is of another
    // kind. as_integer also takes a real with a whole value; as_real also
    // takes an integer.
    std::int64_t as_integer() const;
    double as_real() const;
    const std::string& as_text() const;
    const Blob& as_blob() const;

    // None for NULL, otherwise the strict reader.
    std::optional<std::int64_t> as_optional_integer() const;
    std::optional<double> as_optional_real() const;
    std::optional<std::string> as_optional_text() const;

    // Python's truth of the stored value: NULL, 0, 0.0, empty text and an
    // empty blob are false, everything else true.
    bool is_truthy() const;

    // The kind's name as the engine's typeof() gives it ("null", "integer", ...).
    std::string_view kind_name() const;

    bool operator==(const Value&) const = default;

private:
    std::variant<std::monostate, std::int64_t, double, std::string, Blob> data_;
};

// One result row: the statement's columns in order. Rows are read by
// position, never by column name; a position past the end throws ValueError.
class Row {
public:
    Row() = default;
    Row(std::vector<Value> values) : values_(std::move(values)) {}
    Row(std::initializer_list<Value> values) : values_(values) {}

    const Value& operator[](std::size_t position) const;
    std::size_t size() const { return values_.size(); }
    const std::vector<Value>& values() const { return values_; }

    bool operator==(const Row&) const = default;

private:
    std::vector<Value> values_;
};

}  // namespace quillora::database
