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

// An audio device the user can choose: a name to show and the id to store.
struct AudioDevice {
    std::string name;
    std::string id;

    bool operator==(const AudioDevice&) const = default;
};

}  // namespace quillora::audio
