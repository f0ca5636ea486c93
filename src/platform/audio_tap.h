#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Our layer over what the microphone capture uses of an audio framework: an
// engine whose input node takes a tap, the microphone permission and the list
// of audio capture devices. The platform in use is installed once; on Linux it
// is the PulseAudio back end (the default source), and tests install a
// scripted one.
namespace quillora::platform {

struct AudioFormat {
    double sample_rate = 48000.0;
    std::uint32_t channel_count = 1;
};

// One buffer handed to a tap. `float_channel_data` holds one pointer per
// channel to `frame_length` samples, or is null when the buffer carries no
// float samples. Valid only during the tap call.
struct PcmBuffer {
    std::uint32_t frame_length = 0;
    std::uint32_t channel_count = 0;
    const float* const* float_channel_data = nullptr;
};

// Where a buffer sits on the input node's timeline, in frames.
struct AudioTime {
    std::int64_t sample_time = 0;
};

// Called on the framework's own thread for every captured buffer.
using TapBlock = std::function<void(const PcmBuffer& buffer, const AudioTime& when)>;

class AudioInputNode {
public:
    virtual ~AudioInputNode() = default;
    // The input device's own format on the bus.
    virtual AudioFormat output_format(std::uint32_t bus) = 0;
    virtual void install_tap(std::uint32_t bus, std::uint32_t buffer_size, const AudioFormat& format,
                             TapBlock block) = 0;
    // After it returns the tap is not called again.
    virtual void remove_tap(std::uint32_t bus) = 0;
};

class AudioEngine {
public:
    virtual ~AudioEngine() = default;
    virtual AudioInputNode& input_node() = 0;
    // Returns false when the engine could not start.
    virtual bool start() = 0;
    virtual void stop() = 0;
};

struct CaptureDevice {
    std::string localized_name;
    std::string unique_id;
};

using AccessHandler = std::function<void(bool granted)>;

class AudioTapPlatform {
public:
    virtual ~AudioTapPlatform() = default;
    // Whether the framework's audio session is present on this machine.
    virtual bool audio_session_present() = 0;
    virtual std::unique_ptr<AudioEngine> make_engine() = 0;
    // Asks for microphone access; the handler is called once, on any thread.
    virtual void request_microphone_access(AccessHandler handler) = 0;
    virtual std::vector<CaptureDevice> audio_capture_devices() = 0;
};

// The installed platform; the system's own back end until a test replaces it.
AudioTapPlatform& audio_tap_platform();

// Installs `platform` (none: the system's own back end again) and returns the
// one it replaces.
std::unique_ptr<AudioTapPlatform> replace_audio_tap_platform(std::unique_ptr<AudioTapPlatform> platform);

}  // namespace quillora::platform
