#include "platform/opener.h"

#include "core/error.h"
#include "platform/installed_platform.h"

#if defined(__linux__)
#include "platform/linux/freedesktop_opener.h"
#endif

namespace quillora::platform {

namespace {

std::unique_ptr<OpenerPlatform> system_opener() {
#if defined(__linux__)
    return freedesktop::make_opener_platform();
#else
    throw Error("no opener back end for this system");
#endif
}

InstalledPlatform<OpenerPlatform>& installed() {
    static InstalledPlatform<OpenerPlatform> platform(&system_opener);
    return platform;
}

}  // namespace

void open_path(const std::filesystem::path& path) { installed().get().open_path(path); }

void reveal_path(const std::filesystem::path& path) { installed().get().reveal_path(path); }

std::unique_ptr<OpenerPlatform> replace_opener_platform(std::unique_ptr<OpenerPlatform> platform) {
    return installed().replace(std::move(platform));
}

}  // namespace quillora::platform
