#include "platform/screen_audio.h"

#include "platform/installed_platform.h"

#if defined(__linux__)
#include "platform/linux/pulse_screen_audio.h"
#endif

namespace quillora::platform {
namespace {

std::unique_ptr<ScreenCapturePlatform> system_screen_capture() {
#if defined(__linux__)
    return pulse::make_screen_capture_platform();
#else
    throw FrameworkLoadError("no screen-capture back end for this system");
#endif
}

InstalledPlatform<ScreenCapturePlatform>& installed() {
    static InstalledPlatform<ScreenCapturePlatform> platform(&system_screen_capture);
    return platform;
}

}  // namespace

double media_time_seconds(const MediaTime& time) {
    if (time.timescale <= 0) return 0.0;
    return static_cast<double>(time.value) / static_cast<double>(time.timescale);
}

ScreenCapturePlatform& screen_capture_platform() { return installed().get(); }

std::unique_ptr<ScreenCapturePlatform> replace_screen_capture_platform(
    std::unique_ptr<ScreenCapturePlatform> platform) {
    return installed().replace(std::move(platform));
}

}  // namespace quillora::platform
