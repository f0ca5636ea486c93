#pragma once

#include "audio/interfaces.h"
#include "platform/speech.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Scripted capture sources, recognisers and speech platform for the tests of
// the audio thread and the recognisers: the test pushes buffers and results
// by hand and looks at what arrived. Every piece is thread-safe.
namespace quillora::testing {

// Native-order bytes of float samples.
std::vector<std::uint8_t> bytes_of(const std::vector<float>& samples);
// `count` samples of a constant level (its RMS is |level|).
std::vector<float> steady(float level, std::size_t count);

// One result a recogniser reported.
struct Result {
    std::string text;
    double confidence = 0.0;
    bool is_final = false;
    bool operator==(const Result&) const = default;
};

// Collects the results of a recogniser's callback, from whatever thread it runs on.
struct Results {
    std::mutex lock;
    std::vector<Result> all;

    audio::ResultCallback callback();
    std::vector<Result> copy();
    // Runs the event loop until `count` results arrived or the time is up.
    bool wait_for(std::size_t count, int timeout_ms = 10000);
};

// What happened to the scripted parts of one audio thread, shared with the
// parts so that it outlives them.
struct ScriptedLog {
    mutable std::mutex lock;
    std::vector<std::string> events;  // "mic capture start", "system transcriber stop", ...
    void add(const std::string& event);
    std::vector<std::string> all() const;
};

class ScriptedCapture : public audio::AudioCaptureSource {
public:
    ScriptedCapture(std::shared_ptr<ScriptedLog> log, std::string name, bool start_fails = false);
    void start() override;
    void stop() override;
    bool is_available() override { return available; }
    void request_permission(audio::PermissionCallback callback) override { callback(true); }

    // What is_available answers: false stands for a source with nothing to capture.
    std::atomic<bool> available = true;
    // Calls on_audio on the calling thread, as the delivery thread would.
    void push(const std::vector<float>& samples);
    void push_bytes(const std::vector<std::uint8_t>& bytes);
    bool running() const { return running_; }

private:
    std::shared_ptr<ScriptedLog> log_;
    std::string name_;
    bool start_fails_;
    std::atomic<bool> running_ = false;
};

class ScriptedTranscriber : public audio::Transcriber {
public:
    ScriptedTranscriber(std::shared_ptr<ScriptedLog> log, std::string name, bool start_fails = false);
    void start(audio::ResultCallback on_result) override;
    void stop() override;
    void feed_audio(audio::AudioData audio_data) override;
    bool is_available() override { return true; }
    void request_permission(audio::PermissionCallback callback) override { callback(true); }

    // Reports a result through the callback given to start, on the calling thread.
    bool report(const std::string& text, double confidence, bool is_final);
    std::vector<std::vector<float>> fed() const;
    bool running() const;
    // The next feed_audio throws.
    std::atomic<bool> feed_fails = false;
    // stop() reports this final line first, as the offline recogniser does.
    std::optional<std::string> final_on_stop;

private:
    std::shared_ptr<ScriptedLog> log_;
    std::string name_;
    bool start_fails_;
    mutable std::mutex lock_;
    audio::ResultCallback on_result_;
    bool running_ = false;
    std::vector<std::vector<float>> fed_;
};

// A speech platform whose tasks turn every appended buffer into a result
// ("<n> samples", partial; a final one when a buffer's first sample is 1.0).
// Results are delivered on the appending thread.
class ScriptedSpeech : public platform::SpeechPlatform {
public:
    struct State {
        std::mutex lock;
        bool has_recognizer = true;
        bool available = true;
        bool makes_buffers = true;
        platform::SpeechAuthorizationStatus authorization = platform::SpeechAuthorizationStatus::Authorized;
        // Each appended buffer's samples, and the calls made, in order.
        std::vector<std::vector<float>> appended;
        std::vector<std::string> calls;
        int tasks_made = 0;
        // Results to deliver by hand through the last task's handler.
        platform::RecognitionResultHandler handler;
        bool echo = true;
        // append blocks for ever (a recogniser that hangs).
        bool append_hangs = false;
    };

    explicit ScriptedSpeech(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::shared_ptr<platform::SpeechRecognizer> make_recognizer() override;
    void request_authorization(platform::AuthorizationHandler handler) override;
    std::shared_ptr<platform::AudioBufferRecognitionRequest> make_request() override;
    std::shared_ptr<platform::PcmFormat> make_format(platform::CommonFormat common_format, double sample_rate,
                                                     std::uint32_t channels, bool interleaved) override;
    std::unique_ptr<platform::SpeechPcmBuffer> make_pcm_buffer(const platform::PcmFormat& format,
                                                               std::uint32_t frame_capacity) override;
    void run_loop_once(std::chrono::milliseconds limit) override;

private:
    std::shared_ptr<State> state_;
};

// Installs a scripted speech platform for its life.
class ScopedSpeech {
public:
    ScopedSpeech();
    ~ScopedSpeech();
    ScopedSpeech(const ScopedSpeech&) = delete;
    ScopedSpeech& operator=(const ScopedSpeech&) = delete;
    ScriptedSpeech::State* operator->() const { return state_.get(); }
    std::shared_ptr<ScriptedSpeech::State> state() const { return state_; }

private:
    std::shared_ptr<ScriptedSpeech::State> state_;
    std::unique_ptr<platform::SpeechPlatform> previous_;
};

}  // namespace quillora::testing
