#include "platform/permissions.h"

#include "platform/installed_platform.h"
#include "platform/linux/granted_permissions.h"

namespace quillora::platform {
namespace {

std::unique_ptr<PermissionPlatform> system_permissions() { return linux_desktop::make_permission_platform(); }

InstalledPlatform<PermissionPlatform>& installed() {
    static InstalledPlatform<PermissionPlatform> platform(&system_permissions);
    return platform;
}

}  // namespace

PermissionPlatform& permission_platform() { return installed().get(); }

std::unique_ptr<PermissionPlatform> replace_permission_platform(std::unique_ptr<PermissionPlatform> platform) {
    return installed().replace(std::move(platform));
}

}  // namespace quillora::platform
