#pragma once

#include "audio/interfaces.h"

#include <memory>
#include <optional>
#include <string>

namespace quillora::platform {
class RecordStream;
}

namespace quillora::audio {

// The microphone on Linux: the chosen PulseAudio source, or the default one,
// recorded at 48000 Hz mono float in 4096-frame buffers on a reader thread.
// stop() joins the reader, so no buffer arrives after it returns. When the
// sound server cannot be reached, is_available() is false and a started
// capture simply delivers nothing.
class LinuxMicCapture : public AudioCaptureSource {
public:
    static constexpr std::uint32_t BUFFER_SIZE = 4096;

    explicit LinuxMicCapture(std::optional<std::string> device = std::nullopt);
    ~LinuxMicCapture() override;

    void start() override;
    void stop() override;
    bool is_available() override;
    // Linux asks no microphone permission: granted at once.
    void request_permission(PermissionCallback callback) override;

private:
    std::optional<std::string> device_;
    std::unique_ptr<platform::RecordStream> reader_;
};

// The computer's sound output on Linux: the monitor of the chosen sink, or of
// the default sink, delivered like the microphone.
class LinuxSystemCapture : public AudioCaptureSource {
public:
    static constexpr std::uint32_t BUFFER_SIZE = 1024;

    explicit LinuxSystemCapture(std::optional<std::string> device = std::nullopt);
    ~LinuxSystemCapture() override;

    void start() override;
    void stop() override;
    bool is_available() override;
    void request_permission(PermissionCallback callback) override;

private:
    std::optional<std::string> device_;
    std::unique_ptr<platform::RecordStream> reader_;
};

}  // namespace quillora::audio
