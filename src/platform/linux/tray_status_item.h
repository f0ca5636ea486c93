#pragma once

#include "platform/status_item.h"

namespace quillora::platform::tray {

// The status-item layer on QSystemTrayIcon. A left click (Qt's "trigger") is a
// left mouse-up, the context request a right mouse-up; the tray draws a title
// as the icon, since a tray item shows no text of its own, and a template
// image as it is (trays do not recolour). The menu is a QMenu popped up at the
// pointer, where the click was. An XEmbed tray docks a window of the program
// itself as the button; presses there belong to the tray item.
std::unique_ptr<StatusItemPlatform> make_status_item_platform();

}  // namespace quillora::platform::tray
