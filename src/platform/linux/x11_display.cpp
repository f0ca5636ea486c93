#include "platform/linux/x11_display.h"

#include <X11/Xlib.h>

namespace quillora::platform::x11 {

bool can_open_display() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    XCloseDisplay(display);
    return true;
}

}  // namespace quillora::platform::x11
