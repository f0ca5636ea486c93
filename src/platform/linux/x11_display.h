#pragma once

#include <string>

namespace quillora::platform::x11 {

// Whether a connection to the X display named by DISPLAY can be opened (and
// is closed again at once).
bool can_open_display();

}  // namespace quillora::platform::x11
