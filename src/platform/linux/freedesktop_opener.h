#pragma once

#include "platform/opener.h"

#include <memory>

// The opener layer on a freedesktop desktop: `xdg-open` opens, and the file
// manager's org.freedesktop.FileManager1.ShowItems call on the session bus
// reveals, falling back to opening the containing folder.
namespace quillora::platform::freedesktop {

std::unique_ptr<OpenerPlatform> make_opener_platform();

}  // namespace quillora::platform::freedesktop
