#pragma once

#include "core/time.h"

#include <string>

namespace quillora {

// A new random identifier: a version 4 UUID in its canonical lowercase text
// form (36 characters), from the operating system's secure random source.
std::string generate_id();

// The current UTC time with microseconds, without a zone.
Timestamp now();

// True when the text has the canonical UUID shape (any version, lowercase or
// uppercase hexadecimal digits). Used before an identifier is joined into a path.
bool is_uuid_text(std::string_view text);

}  // namespace quillora
