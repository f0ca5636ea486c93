#include "models/audit_records.h"

namespace quillora {

Json FileReference::to_dict() const {
    Json data = Json::object();
    data["resource_id"] = resource_id;
    data["filepath"] = filepath;
    data["display_name"] = display_name;
    data["relevance_score"] = relevance_score;
    if (source_meta && source_meta->is_object() && !source_meta->empty()) data["source_meta"] = *source_meta;
    return data;
}

namespace {

std::string text_or_empty(const Json& data, const char* key) {
    const auto it = data.find(key);
    return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

FileReference FileReference::from_dict(const Json& data) {
    FileReference reference;
    if (!data.is_object()) return reference;
    reference.resource_id = text_or_empty(data, "resource_id");
    reference.filepath = text_or_empty(data, "filepath");
    reference.display_name = text_or_empty(data, "display_name");
    if (const auto it = data.find("relevance_score"); it != data.end() && it->is_number()) {
        reference.relevance_score = it->get<double>();
    }
    if (const auto it = data.find("source_meta"); it != data.end() && !it->is_null()) {
        reference.source_meta = *it;
    }
    return reference;
}

}  // namespace quillora
