#pragma once

#include "platform/hotkey.h"

namespace quillora::platform::x11 {

// The keyboard-listener layer on X11: a connection of its own that selects
// XInput2 raw key presses and releases on the root window (observing, never
// grabbing) and reads them on the listener's thread. Without an X display or
// the input extension (a Wayland session without X11 access) `start` returns
// and nothing ever fires.
std::unique_ptr<HotkeyPlatform> make_hotkey_platform();

}  // namespace quillora::platform::x11
