#pragma once

#include "core/json.h"

#include <cstdint>
#include <string>
#include <string_view>

// Typed reads of a tokenizer definition's component objects; a missing or
// mistyped field fails with a message naming the field.
namespace quillora::tokenizer::config {

std::string type_of(const Json& component, std::string_view kind);
const Json& array(const Json& component, std::string_view key);
std::string string(const Json& component, std::string_view key);
std::string string(const Json& component, std::string_view key, std::string_view fallback);
bool boolean(const Json& component, std::string_view key, bool fallback);
std::uint64_t unsigned_integer(const Json& component, std::string_view key, std::uint64_t fallback);

// A {"String": literal} or {"Regex": expression} field, as an expression.
std::string pattern(const Json& component, std::string_view key);

}  // namespace quillora::tokenizer::config
