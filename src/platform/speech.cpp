#include "platform/speech.h"

#include "platform/screen_audio.h"

#include <mutex>

#if defined(__linux__)
#include "platform/linux/pocketsphinx_speech.h"
#endif

namespace quillora::platform {
namespace {

std::mutex& platform_lock() {
    static std::mutex lock;
    return lock;
}

std::unique_ptr<SpeechPlatform>& installed() {
    static std::unique_ptr<SpeechPlatform> platform;
    return platform;
}

std::unique_ptr<SpeechPlatform> system_speech() {
#if defined(__linux__)
    return pocketsphinx::make_speech_platform();
#else
    throw FrameworkLoadError("no speech back end for this system");
#endif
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

SpeechPlatform& speech_platform() {
    std::lock_guard lock(platform_lock());
    if (!installed()) installed() = system_speech();
    return *installed();
}

std::unique_ptr<SpeechPlatform> replace_speech_platform(std::unique_ptr<SpeechPlatform> platform) {
    std::lock_guard lock(platform_lock());
    std::unique_ptr<SpeechPlatform> previous = std::move(installed());
    installed() = std::move(platform);
    return previous;
}

}  // namespace quillora::platform
