#pragma once

#include "core/json.h"

#include <string>

namespace quillora {

// One located piece of a document's text. `meta` is a JSON object with at
// most one key: "type" ("text"), "page", "sheet" or "slide"; empty for DOCX.
// It travels with every chunk cut from the segment as its source metadata.
struct TextSegment {
    std::string text;
    Json meta = Json::object();

    bool operator==(const TextSegment&) const = default;
};

}  // namespace quillora
