#pragma once

#include "platform/hotkey.h"

#include <functional>
#include <memory>

namespace quillora {

// The one global hot key, in the listener's notation. On Linux "<cmd>" is the
// Super key: Super+Shift+L.
inline constexpr const char* HOTKEY = "<cmd>+<shift>+l";

// Calls an action each time the hot key is pressed, whatever application has
// the focus. The action runs on the listener's thread, so it must only hand
// the press on (the controller emits a queued signal).
class GlobalHotkeyManager {
public:
    explicit GlobalHotkeyManager(std::function<void()> on_toggle_recording);
    ~GlobalHotkeyManager();
    GlobalHotkeyManager(const GlobalHotkeyManager&) = delete;
    GlobalHotkeyManager& operator=(const GlobalHotkeyManager&) = delete;

    // Builds and starts a new listener (a running one is stopped first);
    // returns at once. Without a way to hear the keyboard nothing ever fires.
    void start();
    // Once it returns the action is not called again. Nothing when none runs.
    void stop();

private:
    // The listener's action for HOTKEY; runs on the listener's thread.
    void _handle_toggle();

    std::function<void()> _on_toggle_recording;
    std::unique_ptr<platform::KeyboardListener> _listener;  // none before start() and after stop()
};

}  // namespace quillora
