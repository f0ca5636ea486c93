#pragma once

#include <string>

// The key of the maker's feedback and crash endpoints. It is a setting, never
// built into the program: the environment variable QUILLORA_API_KEY holds it
// as standard base64 text, decoded (base64, then UTF-8) before use and sent as
// the header "X-API-Key". Without the variable there is no key, and posts to
// those endpoints do not go out.
namespace quillora::maker_api_key {

inline constexpr const char* API_KEY_VARIABLE = "QUILLORA_API_KEY";

// The decoded key of `setting`; empty for an empty setting. Throws ValueError
// (never showing the text) when it is not base64 of UTF-8 text that can stand
// in a header.
std::string decode(const std::string& setting);

// The decoded key of the environment's setting, read and decoded at the first
// call and kept for the life of the process. Throws as `decode` does.
const std::string& get();

}  // namespace quillora::maker_api_key
