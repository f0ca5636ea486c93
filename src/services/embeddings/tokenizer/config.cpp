#include "services/embeddings/tokenizer/config.h"

#include "core/error.h"
#include "services/embeddings/tokenizer/pattern.h"

namespace quillora::tokenizer::config {

namespace {

[[noreturn]] void bad_field(std::string_view key, std::string_view expected) {
    throw ValueError("tokenizer definition: field \"" + std::string(key) + "\" must be " + std::string(expected));
}

const Json* find(const Json& component, std::string_view key) {
    if (!component.is_object()) throw ValueError("tokenizer definition: a component must be an object");
    const auto it = component.find(std::string(key));
    if (it == component.end() || it->is_null()) return nullptr;
    return &*it;
}

}  // namespace

std::string type_of(const Json& component, std::string_view kind) {
    const Json* type = find(component, "type");
    if (!type || !type->is_string()) throw ValueError("tokenizer definition: a " + std::string(kind) + " has no type");
    return type->get<std::string>();
}

const Json& array(const Json& component, std::string_view key) {
    const Json* value = find(component, key);
    if (!value || !value->is_array()) bad_field(key, "a list");
    return *value;
}

std::string string(const Json& component, std::string_view key) {
    const Json* value = find(component, key);
    if (!value || !value->is_string()) bad_field(key, "a text");
    return value->get<std::string>();
}

std::string string(const Json& component, std::string_view key, std::string_view fallback) {
    const Json* value = find(component, key);
    if (!value) return std::string(fallback);
    if (!value->is_string()) bad_field(key, "a text");
    return value->get<std::string>();
}

bool boolean(const Json& component, std::string_view key, bool fallback) {
    const Json* value = find(component, key);
    if (!value) return fallback;
    if (!value->is_boolean()) bad_field(key, "true or false");
    return value->get<bool>();
}

std::uint64_t unsigned_integer(const Json& component, std::string_view key, std::uint64_t fallback) {
    const Json* value = find(component, key);
    if (!value) return fallback;
    if (!value->is_number_unsigned()) bad_field(key, "a non-negative integer");
    return value->get<std::uint64_t>();
}

std::string pattern(const Json& component, std::string_view key) {
    const Json* value = find(component, key);
    if (!value || !value->is_object() || value->size() != 1) bad_field(key, "{\"String\": ...} or {\"Regex\": ...}");
    if (value->contains("String") && (*value)["String"].is_string())
        return Regex::escape((*value)["String"].get<std::string>());
    if (value->contains("Regex") && (*value)["Regex"].is_string()) return (*value)["Regex"].get<std::string>();
    bad_field(key, "{\"String\": ...} or {\"Regex\": ...}");
}

}  // namespace quillora::tokenizer::config
