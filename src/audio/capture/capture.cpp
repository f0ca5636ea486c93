#include "audio/capture/capture.h"

#include "core/error.h"

#if defined(__APPLE__)
#include "audio/capture/macos.h"
#elif defined(__linux__)
#include "audio/capture/linux_capture.h"
#endif

namespace quillora::audio {

std::unique_ptr<AudioCaptureSource> create_mic_capture([[maybe_unused]] const std::optional<std::string>& device) {
#if defined(__APPLE__)
    return std::make_unique<MacOSMicCapture>();
#elif defined(__linux__)
    return std::make_unique<LinuxMicCapture>(device);
#else
    throw Error("no microphone capture for this operating system");
#endif
}

std::unique_ptr<AudioCaptureSource> create_system_capture([[maybe_unused]] const std::optional<std::string>& device) {
#if defined(__APPLE__)
    return std::make_unique<MacOSSystemCapture>();
#elif defined(__linux__)
    return std::make_unique<LinuxSystemCapture>(device);
#else
    throw Error("no system-audio capture for this operating system");
#endif
}

}  // namespace quillora::audio
