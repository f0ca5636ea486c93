#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Our layer over the sound server that the microphone and the system sound
// are recorded from: whether it answers, its sources and sinks, and a record
// stream of a source or of a sink's monitor. On Linux it is PulseAudio; tests
// may install a scripted one.
namespace quillora::platform {

// Where a record stream takes its audio from.
struct RecordTarget {
    enum class Kind { Source, SinkMonitor };
    Kind kind = Kind::Source;
    // A source name (Kind::Source) or a sink name (Kind::SinkMonitor); none
    // or empty for the server's default source or default sink.
    std::optional<std::string> name;
};

struct SampleFormat {
    std::uint32_t rate = 48000;
    std::uint8_t channels = 1;
};

// Called on the stream's own thread with interleaved 32-bit float frames in
// native byte order and the position of the first frame in the stream. Calls
// never overlap and come in capture order. Whatever the handler throws is
// caught on that thread and goes to the failure handler.
using FrameHandler = std::function<void(std::span<const float> samples, std::uint64_t first_frame)>;

// Called once on the stream's thread when the stream has started recording
// (true) or when it could not be set up (false).
using StartHandler = std::function<void(bool started)>;

// One record stream, delivering on a thread of its own.
class RecordStream {
public:
    virtual ~RecordStream() = default;
    // Starts the stream's thread and returns at once; connecting happens
    // there. Does nothing while the thread runs.
    virtual void start() = 0;
    // Ends the stream and joins its thread: no handler runs after it
    // returns. Does nothing when not started. Must not be called from a handler.
    virtual void stop() = 0;
    virtual bool running() const = 0;
};

struct SourceInfo {
    std::string name;
    std::string description;
    bool is_monitor = false;
};

class SoundServer {
public:
    virtual ~SoundServer() = default;
    // Whether the server answers; a hung one counts as unreachable after a
    // short connect time.
    virtual bool reachable() = 0;
    // The server's sources in its own order; empty when it cannot be reached.
    virtual std::vector<SourceInfo> sources() = 0;
    // The names of the server's sinks in its own order; empty when it cannot
    // be reached.
    virtual std::vector<std::string> sink_names() = 0;
    // A stream of `target` in `format`, delivered in buffers of
    // `fragment_frames`; it records once started.
    virtual std::unique_ptr<RecordStream> record_stream(RecordTarget target, SampleFormat format,
                                                        std::uint32_t fragment_frames, FrameHandler on_frames,
                                                        StartHandler on_started = {}) = 0;
};

// The installed sound server; the system's own until a test replaces it.
SoundServer& sound_server();

// Installs `server` (none: the system's own again) and returns the one it
// replaces.
std::unique_ptr<SoundServer> replace_sound_server(std::unique_ptr<SoundServer> server);

}  // namespace quillora::platform
