#pragma once

#include "platform/permissions.h"

namespace quillora::platform::linux_desktop {

// Linux asks no permission for the microphone or for capturing the screen:
// the status is authorised and every request and query answers granted, each
// on the back end's own completion thread.
std::unique_ptr<PermissionPlatform> make_permission_platform();

}  // namespace quillora::platform::linux_desktop
