#include "services/maker/maker_api_key.h"

#include "core/error.h"
#include "core/text.h"

#include <QByteArray>

#include <cstdlib>
#include <mutex>
#include <optional>

namespace quillora::maker_api_key {

std::string decode(const std::string& setting) {
    const auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(text::strip(setting)),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) throw ValueError(std::string("the setting ") + API_KEY_VARIABLE + " is not base64 text");
    const std::string key = decoded.decoded.toStdString();
    if (!text::is_valid_utf8(key)) {
        throw ValueError(std::string("the setting ") + API_KEY_VARIABLE + " does not decode to UTF-8 text");
    }
    for (const unsigned char c : key) {
        // A line break or other control character would end the header early.
        if (c < 0x20 || c == 0x7f) {
            throw ValueError(std::string("the setting ") + API_KEY_VARIABLE + " holds a control character");
        }
    }
    return key;
}

const std::string& get() {
    static std::once_flag once;
    static std::string key;
    std::call_once(once, [] {
        const char* setting = std::getenv(API_KEY_VARIABLE);
        key = setting == nullptr ? std::string() : decode(setting);
    });
    return key;
}

}  // namespace quillora::maker_api_key
