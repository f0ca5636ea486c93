#pragma once

#include "core/error.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Our layer over what the system-audio capture uses of a screen-capture
// framework: the shareable content with its displays, a stream over a display
// with audio switched on, its audio outputs and the sample buffers they get.
// On Linux the back end captures the monitor of the default PulseAudio sink;
// tests may install a scripted one.
namespace quillora::platform {

// The framework cannot be loaded on this machine.
class FrameworkLoadError : public Error {
public:
    using Error::Error;
};

struct StreamError {
    std::string message;
};

struct Display {
    std::uint32_t display_id = 0;
};

struct ShareableContent {
    std::vector<Display> displays;
};

using ContentHandler =
    std::function<void(const std::optional<ShareableContent>& content, const std::optional<StreamError>& error)>;

struct ContentFilter {
    Display display;
    std::vector<std::uint32_t> excluded_windows;
};

// Starts with the framework's defaults: no audio, two channels.
struct StreamConfiguration {
    bool captures_audio = false;
    bool excludes_current_process_audio = false;
    int sample_rate = 48000;
    int channel_count = 2;
};

// A time as a count of units of 1/timescale seconds.
struct MediaTime {
    std::int64_t value = 0;
    std::int32_t timescale = 0;
};

double media_time_seconds(const MediaTime& time);

class BlockBuffer {
public:
    virtual ~BlockBuffer() = default;
    virtual std::size_t data_length() const = 0;
    // Copies `length` bytes from `offset` on; returns 0 on success.
    virtual int copy_data_bytes(std::size_t offset, std::size_t length, void* destination) const = 0;
};

class SampleBuffer {
public:
    virtual ~SampleBuffer() = default;
    // Null when the buffer has no data buffer.
    virtual const BlockBuffer* data_buffer() const = 0;
    virtual MediaTime presentation_time_stamp() const = 0;
};

inline constexpr std::int64_t STREAM_OUTPUT_TYPE_SCREEN = 0;
inline constexpr std::int64_t STREAM_OUTPUT_TYPE_AUDIO = 1;

class Stream;

class StreamOutput {
public:
    virtual ~StreamOutput() = default;
    // Called on the stream's sample-handler thread, one buffer at a time.
    virtual void stream_did_output_sample_buffer(Stream& stream, const SampleBuffer& buffer, std::int64_t type) = 0;
};

using StreamCompletion = std::function<void(const std::optional<StreamError>& error)>;

class Stream {
public:
    virtual ~Stream() = default;
    // The stream keeps the output alive while it may still call it.
    virtual bool add_stream_output(std::shared_ptr<StreamOutput> output, std::int64_t type) = 0;
    // Completions run on a framework thread.
    virtual void start_capture(StreamCompletion completion) = 0;
    virtual void stop_capture(StreamCompletion completion) = 0;
};

class ScreenCapturePlatform {
public:
    virtual ~ScreenCapturePlatform() = default;
    // Loads the framework; throws FrameworkLoadError when it cannot.
    virtual void load() = 0;
    // The handler runs once, on a framework thread, never before this returns.
    virtual void get_shareable_content(ContentHandler handler) = 0;
    // Null when no stream can be made for the filter and configuration.
    virtual std::shared_ptr<Stream> make_stream(const ContentFilter& filter,
                                                const StreamConfiguration& configuration) = 0;
};

ScreenCapturePlatform& screen_capture_platform();

std::unique_ptr<ScreenCapturePlatform> replace_screen_capture_platform(std::unique_ptr<ScreenCapturePlatform> platform);

}  // namespace quillora::platform
