#include "platform/status_item.h"

#include "platform/installed_platform.h"
#include "platform/linux/tray_status_item.h"

namespace quillora::platform {
namespace {

// Qt's tray item serves every desktop Qt runs on.
std::unique_ptr<StatusItemPlatform> system_status_items() { return tray::make_status_item_platform(); }

InstalledPlatform<StatusItemPlatform>& installed() {
    static InstalledPlatform<StatusItemPlatform> platform(&system_status_items);
    return platform;
}

}  // namespace

StatusItemPlatform& status_item_platform() { return installed().get(); }

std::unique_ptr<StatusItemPlatform> replace_status_item_platform(std::unique_ptr<StatusItemPlatform> platform) {
    return installed().replace(std::move(platform));
}

}  // namespace quillora::platform
