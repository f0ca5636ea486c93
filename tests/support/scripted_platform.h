#pragma once

#include "platform/audio_tap.h"
#include "platform/screen_audio.h"

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// Scripted back ends of the audio-tap and screen-capture layers, for the
// cases the real sound server cannot produce on demand: another device rate,
// two channels, a buffer without samples, an engine or a stream that fails to
// start, a missing framework. Installed for the life of a Scoped* object.
namespace quillora::testing {

class ScriptedAudioTap : public platform::AudioTapPlatform {
public:
    // What the next engines do.
    platform::AudioFormat format{48000.0, 1};
    bool engine_starts = true;
    bool session_present = true;
    bool access_granted = true;
    std::vector<platform::CaptureDevice> devices;

    // What the captures did.
    int engines_made = 0;
    int taps_installed = 0;
    int taps_removed = 0;
    int engine_starts_asked = 0;
    int engine_stops = 0;
    std::uint32_t tap_buffer_size = 0;

    // Calls the installed tap on the calling thread, one vector per channel.
    // False when no tap is installed.
    bool feed(const std::vector<std::vector<float>>& channels, std::int64_t sample_time);
    bool feed_without_float_data(std::uint32_t frames, std::int64_t sample_time);

    bool audio_session_present() override { return session_present; }
    std::unique_ptr<platform::AudioEngine> make_engine() override;
    void request_microphone_access(platform::AccessHandler handler) override { handler(access_granted); }
    std::vector<platform::CaptureDevice> audio_capture_devices() override { return devices; }

private:
    friend class ScriptedEngine;
    std::mutex lock_;
    platform::TapBlock tap_;
};

class ScopedAudioTap {
public:
    ScopedAudioTap();
    ~ScopedAudioTap();
    ScriptedAudioTap* operator->() const { return tap_; }

private:
    ScriptedAudioTap* tap_;
    std::unique_ptr<platform::AudioTapPlatform> previous_;
};

// A sample buffer of the scripted stream: bytes (or none) and a time.
class ScriptedSampleBuffer : public platform::SampleBuffer, public platform::BlockBuffer {
public:
    ScriptedSampleBuffer(std::optional<std::vector<std::uint8_t>> bytes, platform::MediaTime time,
                         bool copy_fails = false)
        : bytes_(std::move(bytes)), time_(time), copy_fails_(copy_fails) {}
    const platform::BlockBuffer* data_buffer() const override { return bytes_ ? this : nullptr; }
    platform::MediaTime presentation_time_stamp() const override { return time_; }
    std::size_t data_length() const override { return bytes_ ? bytes_->size() : 0; }
    int copy_data_bytes(std::size_t offset, std::size_t length, void* destination) const override;

private:
    std::optional<std::vector<std::uint8_t>> bytes_;
    platform::MediaTime time_;
    bool copy_fails_;
};

class ScriptedStream : public platform::Stream {
public:
    platform::ContentFilter filter;
    platform::StreamConfiguration configuration;
    std::vector<std::pair<std::int64_t, std::shared_ptr<platform::StreamOutput>>> outputs;
    int start_calls = 0;
    int stop_calls = 0;
    platform::StreamCompletion start_completion;

    bool add_stream_output(std::shared_ptr<platform::StreamOutput> output, std::int64_t type) override;
    void start_capture(platform::StreamCompletion completion) override;
    void stop_capture(platform::StreamCompletion completion) override;

    // Hands a buffer to every output, as the framework's sample queue would.
    void output(const platform::SampleBuffer& buffer, std::int64_t type);
    // Runs the start completion on a thread of its own.
    void complete_start(std::optional<platform::StreamError> error);
};

class ScriptedScreenCapture : public platform::ScreenCapturePlatform {
public:
    bool loads = true;
    bool streams_can_be_made = true;
    int content_requests = 0;
    std::vector<std::shared_ptr<ScriptedStream>> streams;

    // Answers the oldest outstanding content request on a thread of its own.
    // False when none is outstanding.
    bool answer_content(std::optional<platform::ShareableContent> content, std::optional<platform::StreamError> error);

    void load() override;
    void get_shareable_content(platform::ContentHandler handler) override;
    std::shared_ptr<platform::Stream> make_stream(const platform::ContentFilter& filter,
                                                  const platform::StreamConfiguration& configuration) override;

private:
    std::mutex lock_;
    std::deque<platform::ContentHandler> pending_;
};

class ScopedScreenCapture {
public:
    ScopedScreenCapture();
    ~ScopedScreenCapture();
    ScriptedScreenCapture* operator->() const { return capture_; }

private:
    ScriptedScreenCapture* capture_;
    std::unique_ptr<platform::ScreenCapturePlatform> previous_;
};

// One display, as a machine with a screen offers it.
platform::ShareableContent one_display();

}  // namespace quillora::testing
