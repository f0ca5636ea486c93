#pragma once

#include "platform/sound_server.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

// The PulseAudio client behind every capture on Linux: one reader thread per
// stream, each with a main loop and a connection of its own, so that nothing
// is shared with another stream and stopping one never waits for another.
namespace quillora::platform::pulse {

// How long a connection to the sound server may take before it counts as
// unreachable. A local server answers in milliseconds; a hung one must not
// hold a recording's start-up.
inline constexpr std::chrono::milliseconds CONNECT_TIMEOUT{2000};

// The layer's records, under the names the back end has always used.
using platform::FrameHandler;
using platform::RecordTarget;
using platform::SampleFormat;
using platform::SourceInfo;
using platform::StartHandler;

class PulseReader : public RecordStream {
public:
    PulseReader(RecordTarget target, SampleFormat format, std::uint32_t fragment_frames, FrameHandler on_frames,
                StartHandler on_started = {});
    ~PulseReader() override;
    PulseReader(const PulseReader&) = delete;
    PulseReader& operator=(const PulseReader&) = delete;

    // Starts the reader thread and returns at once; connecting happens there.
    // Does nothing while the thread runs.
    void start() override;
    // Ends the stream and joins the reader thread: no handler runs after it
    // returns. Does nothing when not started. Must not be called from a handler.
    void stop() override;

    bool running() const override;

private:
    class Session;
    void run();

    RecordTarget target_;
    SampleFormat format_;
    std::uint32_t fragment_frames_;
    FrameHandler on_frames_;
    StartHandler on_started_;
    std::thread thread_;
    std::atomic<bool> stop_requested_{false};
    // The running session's main loop, reached by stop() to wake it.
    std::mutex session_lock_;
    Session* session_ = nullptr;
};

// Whether the sound server answers within CONNECT_TIMEOUT.
bool server_reachable();

// The server's sources in its own order; empty when it cannot be reached.
std::vector<SourceInfo> list_sources();

// The names of the server's sinks in its own order (the order of their
// indexes, as `pactl list sinks` prints them); empty when it cannot be reached.
std::vector<std::string> list_sink_names();

}  // namespace quillora::platform::pulse
