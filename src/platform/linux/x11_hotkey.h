#pragma once

#include "platform/hotkey.h"

#include <string>

namespace quillora::platform::x11 {

// The keyboard-listener layer on X11: a connection of its own that selects
// XInput2 raw key presses and releases on the root window (observing, never
// grabbing) and reads them on the listener's thread. Without an X display or
// the input extension (a Wayland session without X11 access) `start` returns
// and nothing ever fires.
std::unique_ptr<HotkeyPlatform> make_hotkey_platform();

// The normalised name of an X key symbol: either key of a modifier counts as
// the same key ("<cmd>" for Super, "<shift>", "<ctrl>", "<alt>"), and a letter
// counts in lower case. Empty for keys no hot key can name.
std::string key_name(unsigned long symbol);

}  // namespace quillora::platform::x11
