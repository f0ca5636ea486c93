#include "platform/audio_tap.h"

#include "platform/installed_platform.h"
#include "platform/screen_audio.h"

#if defined(__linux__)
#include "platform/linux/pulse_audio_tap.h"
#endif

namespace quillora::platform {
namespace {

std::unique_ptr<AudioTapPlatform> system_audio_tap() {
#if defined(__linux__)
    return pulse::make_audio_tap_platform();
#else
    throw FrameworkLoadError("no audio-tap back end for this system");
#endif
}

InstalledPlatform<AudioTapPlatform>& installed() {
    static InstalledPlatform<AudioTapPlatform> platform(&system_audio_tap);
    return platform;
}

}  // namespace

AudioTapPlatform& audio_tap_platform() { return installed().get(); }

std::unique_ptr<AudioTapPlatform> replace_audio_tap_platform(std::unique_ptr<AudioTapPlatform> platform) {
    return installed().replace(std::move(platform));
}

}  // namespace quillora::platform
