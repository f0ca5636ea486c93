#include "platform/speech.h"

#include "platform/installed_platform.h"
#include "platform/screen_audio.h"

#if defined(__linux__)
#include "platform/linux/pocketsphinx_speech.h"
#endif

namespace quillora::platform {
namespace {

std::unique_ptr<SpeechPlatform> system_speech() {
#if defined(__linux__)
    return pocketsphinx::make_speech_platform();
#else
    throw FrameworkLoadError("no speech back end for this system");
#endif
}

InstalledPlatform<SpeechPlatform>& installed() {
    static InstalledPlatform<SpeechPlatform> platform(&system_speech);
    return platform;
}

}  // namespace

SpeechPcmBuffer::SpeechPcmBuffer(const PcmFormat& format, std::uint32_t frame_capacity)
    : format_(format), frame_capacity_(frame_capacity), channels_(format.channel_count) {
    for (std::vector<float>& channel : channels_) {
        channel.assign(frame_capacity, 0.0F);
        pointers_.push_back(channel.data());
    }
}

void SpeechPcmBuffer::set_frame_length(std::uint32_t frames) {
    frame_length_ = frames < frame_capacity_ ? frames : frame_capacity_;
}

SpeechPlatform& speech_platform() { return installed().get(); }

std::unique_ptr<SpeechPlatform> replace_speech_platform(std::unique_ptr<SpeechPlatform> platform) {
    return installed().replace(std::move(platform));
}

}  // namespace quillora::platform
