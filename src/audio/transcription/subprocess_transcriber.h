#pragma once

#include "audio/interfaces.h"

#include <sys/types.h>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace quillora::audio {

// The system-audio recogniser: an on-device recogniser in a child process,
// the program's own executable started in its child mode. Audio goes to the
// child and results come back over two anonymous socket channels that the
// child inherits; nothing of the exchange touches the file system.
class SubprocessTranscriber : public Transcriber {
public:
    // Audio waiting for the child beyond this is dropped, so a child that
    // stopped reading costs neither memory nor time on the capture thread.
    static constexpr std::size_t MAX_QUEUED_AUDIO_BYTES = 4U << 20;
    static constexpr std::chrono::milliseconds STOP_WAIT{2000};
    static constexpr std::chrono::milliseconds RESULT_POLL{100};

    SubprocessTranscriber();
    ~SubprocessTranscriber() override;

    // Launches the child and the result reader; does nothing while running.
    // Throws when the child cannot be launched.
    void start(ResultCallback on_result) override;
    // Sends the end marker, waits up to two seconds for the child, then kills
    // and reaps it if it still runs.
    void stop() override;
    // Queues the buffer for the child and returns at once.
    void feed_audio(AudioData audio_data) override;
    bool is_available() override;
    void request_permission(PermissionCallback callback) override;

    // Bytes of audio queued for the child and not yet written.
    std::size_t queued_audio_bytes() const;
    // The running child's process id.
    std::optional<pid_t> child_pid() const;

private:
    class AudioQueue;

    void _read_results(int result_fd);
    void end_child();

    std::optional<pid_t> _process;
    std::shared_ptr<AudioQueue> _audio_queue;
    int _result_queue = -1;
    std::thread _reader_thread;

    mutable std::mutex lock_;  // guards the queue and the callback against feed and the reader
    ResultCallback _on_result;
    std::atomic<bool> _running = false;
};

// The child's entry: recognises what arrives on `audio_fd` and reports on
// `result_fd` until the end marker, a closed or broken channel. Returns the
// process's exit status.
int _transcriber_worker(int audio_fd, int result_fd);

// The command-line marker of a child start.
inline constexpr char TRANSCRIBER_CHILD_MODE[] = "--quillora-transcriber-child";

// Whether the process was started as the child recogniser.
bool is_transcriber_child(int argc, char** argv);

// Runs the child mode: checks that the command line names exactly two
// inherited socket descriptors, then runs the worker. Returns the exit status.
int run_transcriber_child(int argc, char** argv);

}  // namespace quillora::audio
