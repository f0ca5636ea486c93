#include "models/identifiers.h"

#include <QRandomGenerator>

#include <array>
#include <cstdint>

namespace quillora {

std::string generate_id() {
    std::array<std::uint8_t, 16> bytes{};
    QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant

    static constexpr char HEX[] = "0123456789abcdef";
    std::string id;
    id.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
        id.push_back(HEX[bytes[i] >> 4]);
        id.push_back(HEX[bytes[i] & 0x0F]);
    }
    return id;
}

Timestamp now() { return utc_now(); }

bool is_uuid_text(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

}  // namespace quillora
