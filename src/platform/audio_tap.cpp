#include "platform/audio_tap.h"

#include "platform/screen_audio.h"

#include <mutex>

#if defined(__linux__)
#include "platform/linux/pulse_audio_tap.h"
#endif

namespace quillora::platform {
namespace {

std::mutex& platform_lock() {
    static std::mutex lock;
    return lock;
}

std::unique_ptr<AudioTapPlatform>& installed() {
    static std::unique_ptr<AudioTapPlatform> platform;
    return platform;
}

std::unique_ptr<AudioTapPlatform> system_audio_tap() {
#if defined(__linux__)
    return pulse::make_audio_tap_platform();
#else
    throw FrameworkLoadError("no audio-tap back end for this system");
#endif
}

}  // namespace

AudioTapPlatform& audio_tap_platform() {
    std::lock_guard lock(platform_lock());
    if (!installed()) installed() = system_audio_tap();
    return *installed();
}

std::unique_ptr<AudioTapPlatform> replace_audio_tap_platform(std::unique_ptr<AudioTapPlatform> platform) {
    std::lock_guard lock(platform_lock());
    std::unique_ptr<AudioTapPlatform> previous = std::move(installed());
    installed() = std::move(platform);
    return previous;
}

}  // namespace quillora::platform
