#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace quillora::audio {

// A captured buffer: consecutive 32-bit float samples, mono, 48000 Hz, native
// byte order, full scale ±1.0, no header. Valid only during the call.
using AudioData = std::span<const std::uint8_t>;

// (audio_data, timestamp in seconds on the source's own clock)
using AudioCallback = std::function<void(AudioData audio_data, double timestamp)>;

using PermissionCallback = std::function<void(bool granted)>;

// The one way live audio reaches the system. The owner sets on_audio before
// start() and leaves it alone while the source runs; the source calls it on a
// delivery thread of its own, one buffer at a time, in capture order. A
// handler must not let a failure escape into that thread.
class AudioCaptureSource {
public:
    virtual ~AudioCaptureSource() = default;

    AudioCallback on_audio;

    // Begins capturing and returns without waiting for the first buffer. Does
    // nothing while running.
    virtual void start() = 0;
    // Ends capturing. Does nothing when not running.
    virtual void stop() = 0;
    // Whether the facility the source needs is present; asks the user nothing.
    virtual bool is_available() = 0;
    // Asks for the permission the source needs; calls back once, on any thread.
    virtual void request_permission(PermissionCallback callback) = 0;
};

// (text, confidence from 0.0 to 1.0, is_final). The text is the whole current
// text of the utterance in progress; a final result closes the utterance.
using ResultCallback = std::function<void(const std::string& text, double confidence, bool is_final)>;

// The one way live audio becomes text. The owner starts a recogniser once,
// feeds it buffers as they are captured (on the capture's delivery thread) and
// stops it; results reach the callback on any thread, possibly while stop()
// runs or shortly after. Audio fed before start() or after stop() is dropped.
class Transcriber {
public:
    virtual ~Transcriber() = default;

    virtual void start(ResultCallback on_result) = 0;
    virtual void stop() = 0;
    virtual void feed_audio(AudioData audio_data) = 0;
    // Whether recognition can work on this machine; asks the user nothing.
    virtual bool is_available() = 0;
    // Asks for the speech-recognition permission; calls back once, on any thread.
    virtual void request_permission(PermissionCallback callback) = 0;
};

// An audio device the user can choose: a name to show and the id to store.
struct AudioDevice {
    std::string name;
    std::string id;

    bool operator==(const AudioDevice&) const = default;
};

}  // namespace quillora::audio
