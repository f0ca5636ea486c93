#include "audio/capture/linux_capture.h"

#include "platform/sound_server.h"

namespace quillora::audio {

namespace {

constexpr platform::SampleFormat CAPTURE_FORMAT{48000, 1};

// Hands each buffer to the capture's on_audio with its position in seconds.
platform::FrameHandler deliver_to(AudioCaptureSource& capture) {
    return [&capture](std::span<const float> samples, std::uint64_t first_frame) {
        if (!capture.on_audio) return;
        const auto bytes = std::as_bytes(samples);
        capture.on_audio(AudioData(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                         static_cast<double>(first_frame) / CAPTURE_FORMAT.rate);
    };
}

std::unique_ptr<platform::RecordStream> start_reader(platform::RecordTarget target, std::uint32_t fragment_frames,
                                                     AudioCaptureSource& capture) {
    auto reader =
        platform::sound_server().record_stream(std::move(target), CAPTURE_FORMAT, fragment_frames, deliver_to(capture));
    reader->start();
    return reader;
}

void stop_reader(std::unique_ptr<platform::RecordStream>& reader) {
    if (!reader) return;
    reader->stop();
    reader.reset();
}

}  // namespace

LinuxMicCapture::LinuxMicCapture(std::optional<std::string> device) : device_(std::move(device)) {}

LinuxMicCapture::~LinuxMicCapture() { stop(); }

void LinuxMicCapture::start() {
    if (reader_) return;
    reader_ = start_reader({platform::RecordTarget::Kind::Source, device_}, BUFFER_SIZE, *this);
}

void LinuxMicCapture::stop() { stop_reader(reader_); }

bool LinuxMicCapture::is_available() { return platform::sound_server().reachable(); }

void LinuxMicCapture::request_permission(PermissionCallback callback) { callback(true); }

LinuxSystemCapture::LinuxSystemCapture(std::optional<std::string> device) : device_(std::move(device)) {}

LinuxSystemCapture::~LinuxSystemCapture() { stop(); }

void LinuxSystemCapture::start() {
    if (reader_) return;
    reader_ = start_reader({platform::RecordTarget::Kind::SinkMonitor, device_}, BUFFER_SIZE, *this);
}

void LinuxSystemCapture::stop() { stop_reader(reader_); }

bool LinuxSystemCapture::is_available() { return platform::sound_server().reachable(); }

void LinuxSystemCapture::request_permission(PermissionCallback callback) { callback(true); }

}  // namespace quillora::audio
