#pragma once

#include "audio/interfaces.h"

#include <QByteArray>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

// Helpers for tests that talk to the private PulseAudio server of scripts/test:
// making speech, playing it into a sink, and looking at what a capture got.
namespace quillora::testing {

// The server's two null sinks: what the speakers play (its monitor is the
// system audio) and what the microphone hears (the default source is a remap
// of its monitor).
inline constexpr char SPEAKER_SINK[] = "quillora_speakers";
inline constexpr char MIC_FEED_SINK[] = "quillora_mic_feed";
inline constexpr char MIC_SOURCE[] = "quillora_mic";

// Speech of `words` made with espeak-ng's American English voice, written as a
// WAV file into `dir`.
// Throws when espeak-ng fails.
std::filesystem::path make_speech_wav(const std::filesystem::path& dir, const std::string& words);

// Plays a sound file into a sink and returns once it has played out. False
// when paplay failed.
bool play_into_sink(const std::filesystem::path& file, const std::string& sink);

// Root mean square of the samples; 0 for none.
double rms(std::span<const float> samples);

// Native-order 32-bit floats read from a byte buffer.
std::vector<float> floats_of(std::span<const std::uint8_t> bytes);

// Collects what a capture delivers, with the time each buffer arrived, and
// notes calls that overlapped, lengths that were not whole floats and
// timestamps that went backwards. Thread-safe.
class CapturedAudio {
public:
    using Clock = std::chrono::steady_clock;

    // A handler for AudioCaptureSource::on_audio.
    std::function<void(std::span<const std::uint8_t>, double)> handler();

    // Waits until at least `count` buffers have arrived.
    bool wait_for_buffers(std::size_t count, std::chrono::milliseconds timeout) const;

    std::size_t buffer_count() const;
    std::vector<float> samples_between(Clock::time_point from, Clock::time_point to) const;
    std::vector<float> all_samples() const;
    std::vector<double> timestamps() const;
    bool overlapped() const;
    bool odd_length() const;
    bool out_of_order() const;

private:
    struct Buffer {
        Clock::time_point arrived;
        double timestamp;
        std::vector<float> samples;
    };
    void add(std::span<const std::uint8_t> bytes, double timestamp);

    mutable std::mutex lock_;
    std::vector<Buffer> buffers_;
    int inside_ = 0;
    bool overlapped_ = false;
    bool odd_length_ = false;
};

// RMS of a capture before, while and after speech plays into a sink.
struct SpeechLevels {
    double before = 0.0;
    double during = 0.0;
    double after = 0.0;
    bool played = false;
};

// Waits for the capture's first buffers, lets it hear silence, plays `file`
// into `sink`, lets it hear silence again, and measures each stretch (leaving
// out the moments around the edges where latency blurs them).
SpeechLevels play_and_measure(const CapturedAudio& audio, const std::filesystem::path& file, const std::string& sink);

// RMS above this is sound; below it, silence (a null sink's silence is 0).
inline constexpr double SILENCE_RMS = 0.001;
inline constexpr double SPEECH_RMS = 0.01;

// Tells when the parts of a recording can hear: every capture it watches has
// delivered its first buffer and every recogniser it watches has been
// started. A capture connects to the sound server on a thread of its own and
// the recognisers start a moment after the captures, so speech played before
// then is partly missed; a test plays once this holds. Thread-safe; the
// watched parts may outlive it.
class ReadyToHear {
public:
    std::unique_ptr<audio::AudioCaptureSource> watch(std::unique_ptr<audio::AudioCaptureSource> capture);
    std::unique_ptr<audio::Transcriber> watch(std::unique_ptr<audio::Transcriber> transcriber);
    // Waits until every watched part is ready; false when the time is up.
    bool wait(std::chrono::milliseconds limit) const;

private:
    struct State {
        mutable std::mutex lock;
        std::condition_variable changed;
        int expected = 0;
        int arrived = 0;
        void arrive();
    };
    void expect();
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// While alive, PULSE_SERVER names a socket that does not exist, so the
// process finds no sound server.
class NoSoundServer {
public:
    NoSoundServer();
    ~NoSoundServer();
    NoSoundServer(const NoSoundServer&) = delete;
    NoSoundServer& operator=(const NoSoundServer&) = delete;

private:
    QByteArray previous_;
    bool had_previous_ = false;
};

}  // namespace quillora::testing
