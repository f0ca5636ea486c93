#include "platform/screen_audio.h"

#include <mutex>

#if defined(__linux__)
#include "platform/linux/pulse_screen_audio.h"
#endif

namespace quillora::platform {
namespace {

std::mutex& platform_lock() {
    static std::mutex lock;
    return lock;
}

std::unique_ptr<ScreenCapturePlatform>& installed() {
    static std::unique_ptr<ScreenCapturePlatform> platform;
    return platform;
}

std::unique_ptr<ScreenCapturePlatform> system_screen_capture() {
#if defined(__linux__)
    return pulse::make_screen_capture_platform();
#else
    throw FrameworkLoadError("no screen-capture back end for this system");
#endif
}

}  // namespace

double media_time_seconds(const MediaTime& time) {
    if (time.timescale <= 0) return 0.0;
    return static_cast<double>(time.value) / static_cast<double>(time.timescale);
}

ScreenCapturePlatform& screen_capture_platform() {
    std::lock_guard lock(platform_lock());
    if (!installed()) installed() = system_screen_capture();
    return *installed();
}

std::unique_ptr<ScreenCapturePlatform> replace_screen_capture_platform(
    std::unique_ptr<ScreenCapturePlatform> platform) {
    std::lock_guard lock(platform_lock());
    std::unique_ptr<ScreenCapturePlatform> previous = std::move(installed());
    installed() = std::move(platform);
    return previous;
}

}  // namespace quillora::platform
