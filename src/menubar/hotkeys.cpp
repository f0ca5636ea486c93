#include "menubar/hotkeys.h"

#include <map>
#include <string>

namespace quillora {

GlobalHotkeyManager::GlobalHotkeyManager(std::function<void()> on_toggle_recording)
    : _on_toggle_recording(std::move(on_toggle_recording)) {}

GlobalHotkeyManager::~GlobalHotkeyManager() { stop(); }

void GlobalHotkeyManager::start() {
    stop();
    std::map<std::string, platform::HotkeyAction> hotkeys{{HOTKEY, [this] { _handle_toggle(); }}};
    _listener = platform::hotkey_platform().make_listener(std::move(hotkeys));
    _listener->start();
}

void GlobalHotkeyManager::stop() {
    if (!_listener) return;
    _listener->stop();
    _listener.reset();
}

void GlobalHotkeyManager::_handle_toggle() { _on_toggle_recording(); }

}  // namespace quillora
