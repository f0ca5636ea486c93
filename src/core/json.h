#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

// JSON values keep their keys in insertion order. Every JSON text the program
// stores, sends or compares is written by `dumps`, in the text form of Python's
// json.dumps with its defaults, so that stored rows and request bodies are
// byte-for-byte what the other side expects.
namespace quillora {

using Json = nlohmann::ordered_json;

namespace json {

// ", " and ": " separators, no indentation, keys in insertion order, every
// character outside printable ASCII as a lowercase \uXXXX escape (surrogate
// pairs beyond the BMP), integers apart from floats, floats in Python's
// shortest round-trip form ("1.0", "1e-05", "1e+16"), NaN and infinities as
// NaN, Infinity, -Infinity.
std::string dumps(const Json& value);

// The text form of json.dumps(value, indent=indent): every list item and map
// member on a line of its own, `indent` blanks per level, "," at the end of
// each line but a container's last, ": " after keys, "[]" and "{}" for empty
// containers; escapes and numbers as `dumps` writes them.
std::string dumps_indented(const Json& value, int indent);

// Python's repr() of a float, as json.dumps writes it.
std::string float_repr(double value);

// Reads a JSON text as Python's json.loads does: NaN, Infinity and -Infinity
// are accepted, a repeated key keeps its last value (at its first place),
// surrounding whitespace is allowed. Lone surrogate escapes become U+FFFD.
// Anything else that is not JSON throws ValueError with the offset.
Json loads(std::string_view text);

}  // namespace json
}  // namespace quillora
