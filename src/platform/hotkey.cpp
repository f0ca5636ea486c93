#include "platform/hotkey.h"

#include "core/error.h"
#include "platform/installed_platform.h"
#include "platform/linux/x11_hotkey.h"

namespace quillora::platform {
namespace {

std::unique_ptr<HotkeyPlatform> system_hotkeys() { return x11::make_hotkey_platform(); }

InstalledPlatform<HotkeyPlatform>& installed() {
    static InstalledPlatform<HotkeyPlatform> platform(&system_hotkeys);
    return platform;
}

const std::set<std::string>& special_keys() {
    static const std::set<std::string> keys{"<cmd>", "<shift>", "<ctrl>", "<alt>"};
    return keys;
}

}  // namespace

HotkeyPlatform& hotkey_platform() { return installed().get(); }

std::unique_ptr<HotkeyPlatform> replace_hotkey_platform(std::unique_ptr<HotkeyPlatform> platform) {
    return installed().replace(std::move(platform));
}

HotkeyMatcher::HotkeyMatcher(const std::string& description) {
    std::size_t start = 0;
    while (start <= description.size()) {
        const std::size_t end = description.find('+', start);
        const std::string key = description.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const bool ordinary = key.size() == 1 && !(key[0] >= 'A' && key[0] <= 'Z');
        if (!ordinary && !special_keys().contains(key)) throw Error("not a hot-key description: " + description);
        keys_.insert(key);
        if (end == std::string::npos) break;
        start = end + 1;
    }
}

bool HotkeyMatcher::press(const std::string& key) {
    if (!keys_.contains(key) || held_.contains(key)) return false;
    held_.insert(key);
    return held_.size() == keys_.size();
}

void HotkeyMatcher::release(const std::string& key) { held_.erase(key); }

}  // namespace quillora::platform
