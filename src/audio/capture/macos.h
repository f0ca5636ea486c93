#pragma once

#include "audio/interfaces.h"
#include "platform/audio_tap.h"
#include "platform/screen_audio.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace quillora::audio {

// Brings a stream of float samples from one rate to another by linear
// interpolation, carrying the last sample and the read position from one
// buffer to the next so that buffer edges leave no seam.
class LinearResampler {
public:
    void reset(double input_rate, double output_rate);
    // Appends the resampled samples of `input` to `output`.
    void process(const float* input, std::size_t count, std::vector<float>& output);

private:
    double step_ = 1.0;
    double position_ = 0.0;  // read position relative to the next buffer; -1 is the carried sample
    float last_ = 0.0f;
};

// The microphone on macOS: a tap on the audio engine's input node, handing
// the first channel of every buffer, at 48000 Hz, to on_audio on the tap
// thread. Records the default input device; takes no device.
class MacOSMicCapture : public AudioCaptureSource {
public:
    static constexpr std::uint32_t BUFFER_SIZE = 4096;

    MacOSMicCapture() = default;
    ~MacOSMicCapture() override;

    void start() override;
    void stop() override;
    bool is_available() override;
    void request_permission(PermissionCallback callback) override;

    double sample_rate() const { return sample_rate_; }

private:
    void tap_block(const platform::PcmBuffer& buffer, const platform::AudioTime& when);

    std::unique_ptr<platform::AudioEngine> engine_;
    bool running_ = false;
    // The input device's own rate, read at every start; the tap reads it only
    // while installed, and start writes it before installing.
    double sample_rate_ = 48000.0;
    platform::TapBlock tap_block_;
    // Touched only by the tap thread once start() has prepared it.
    LinearResampler resampler_;
    std::vector<float> samples_;
};

// The stream's audio output: copies the bytes of every audio sample buffer and
// passes them on with the buffer's presentation time in seconds.
class SCStreamOutputDelegate : public platform::StreamOutput {
public:
    // None until the capture sets it; while none, buffers are not read.
    AudioCallback on_audio;

    void stream_did_output_sample_buffer(platform::Stream& stream, const platform::SampleBuffer& sample_buffer,
                                         std::int64_t type) override;
};

// The computer's sound output on macOS: an audio-only stream over the first
// display, the program's own sound left out, 48000 Hz mono. Starting is
// asynchronous and every failure after start() returns is silent: the only
// sign is that no buffer arrives.
class MacOSSystemCapture : public AudioCaptureSource {
public:
    static constexpr int SAMPLE_RATE = 48000;

    MacOSSystemCapture();
    ~MacOSSystemCapture() override;

    void start() override;
    void stop() override;
    bool is_available() override;
    void request_permission(PermissionCallback callback) override;

    // The output object's on_audio: passes the buffer to on_audio when set.
    void handle_audio(AudioData audio_data, double timestamp);

    bool running() const;

private:
    struct Link;

    void content_handler(std::uint64_t generation, const std::optional<platform::ShareableContent>& content,
                         const std::optional<platform::StreamError>& error);
    void start_handler(std::uint64_t generation, const std::optional<platform::StreamError>& error);
    void abandon_request(std::uint64_t generation);

    // How framework threads reach this capture; cut by the destructor, so
    // that a stream that outlives the capture never reaches it.
    std::shared_ptr<Link> link_;

    // Guards the fields below; held only while they are read or written.
    mutable std::mutex lock_;
    std::shared_ptr<platform::Stream> stream_;
    std::shared_ptr<SCStreamOutputDelegate> delegate_;
    bool running_ = false;
    std::optional<platform::ContentFilter> filter_;
    std::optional<platform::StreamConfiguration> config_;
    platform::ContentHandler content_handler_;
    // Between start() and its content handler a request is outstanding; its
    // generation lets a stop() (or destruction) in that window void it.
    bool requested_ = false;
    std::uint64_t generation_ = 0;
};

}  // namespace quillora::audio
