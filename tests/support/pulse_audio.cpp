#include "support/pulse_audio.h"

#include <QProcess>
#include <QStringList>

#include <atomic>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace quillora::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path make_speech_wav(const fs::path& dir, const std::string& words) {
    const fs::path file = dir / "speech.wav";
    QProcess espeak;
    // The on-device recogniser's acoustic model is American English. Of
    // espeak-ng's default voice it gets the words of a sentence only where
    // the speech happens to fall on its 10 ms frames, which in a live stream
    // is chance; of the American voice it gets them wherever they fall, once
    // its first utterance has settled its levels.
    espeak.start(QStringLiteral("espeak-ng"), {QStringLiteral("-v"), QStringLiteral("en-us"), QStringLiteral("-w"),
                                               QString::fromStdString(file.string()), QString::fromStdString(words)});
    if (!espeak.waitForFinished(30000) || espeak.exitCode() != 0 || !fs::exists(file)) {
        throw std::runtime_error("espeak-ng could not make speech");
    }
    return file;
}

bool play_into_sink(const fs::path& file, const std::string& sink) {
    QProcess paplay;
    paplay.start(QStringLiteral("paplay"),
                 {QStringLiteral("--device=") + QString::fromStdString(sink), QString::fromStdString(file.string())});
    return paplay.waitForFinished(60000) && paplay.exitStatus() == QProcess::NormalExit && paplay.exitCode() == 0;
}

double rms(std::span<const float> samples) {
    if (samples.empty()) return 0.0;
    double sum = 0.0;
    for (const float sample : samples) sum += static_cast<double>(sample) * sample;
    return std::sqrt(sum / static_cast<double>(samples.size()));
}

std::vector<float> floats_of(std::span<const std::uint8_t> bytes) {
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

std::function<void(std::span<const std::uint8_t>, double)> CapturedAudio::handler() {
    return [this](std::span<const std::uint8_t> bytes, double timestamp) { add(bytes, timestamp); };
}

void CapturedAudio::add(std::span<const std::uint8_t> bytes, double timestamp) {
    {
        std::lock_guard lock(lock_);
        if (++inside_ > 1) overlapped_ = true;
        if (bytes.size() % sizeof(float) != 0) odd_length_ = true;
    }
    // Outside the lock, so that a second call at the same time would be seen.
    Buffer buffer{Clock::now(), timestamp, floats_of(bytes)};
    std::this_thread::sleep_for(100us);
    std::lock_guard lock(lock_);
    buffers_.push_back(std::move(buffer));
    --inside_;
}

bool CapturedAudio::wait_for_buffers(std::size_t count, std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    while (buffer_count() < count) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::size_t CapturedAudio::buffer_count() const {
    std::lock_guard lock(lock_);
    return buffers_.size();
}

std::vector<float> CapturedAudio::samples_between(Clock::time_point from, Clock::time_point to) const {
    std::lock_guard lock(lock_);
    std::vector<float> samples;
    for (const Buffer& buffer : buffers_) {
        if (buffer.arrived >= from && buffer.arrived < to) {
            samples.insert(samples.end(), buffer.samples.begin(), buffer.samples.end());
        }
    }
    return samples;
}

std::vector<float> CapturedAudio::all_samples() const {
    return samples_between(Clock::time_point::min(), Clock::time_point::max());
}

std::vector<double> CapturedAudio::timestamps() const {
    std::lock_guard lock(lock_);
    std::vector<double> stamps;
    for (const Buffer& buffer : buffers_) stamps.push_back(buffer.timestamp);
    return stamps;
}

bool CapturedAudio::overlapped() const {
    std::lock_guard lock(lock_);
    return overlapped_;
}

bool CapturedAudio::odd_length() const {
    std::lock_guard lock(lock_);
    return odd_length_;
}

bool CapturedAudio::out_of_order() const {
    std::lock_guard lock(lock_);
    for (std::size_t i = 1; i < buffers_.size(); ++i) {
        if (buffers_[i].timestamp <= buffers_[i - 1].timestamp) return true;
    }
    return false;
}

SpeechLevels play_and_measure(const CapturedAudio& audio, const fs::path& file, const std::string& sink) {
    using Clock = CapturedAudio::Clock;
    SpeechLevels levels;
    if (!audio.wait_for_buffers(2, 5000ms)) return levels;
    const auto quiet_from = Clock::now();
    std::this_thread::sleep_for(600ms);
    const auto play_start = Clock::now();
    levels.played = play_into_sink(file, sink);
    const auto play_end = Clock::now();
    std::this_thread::sleep_for(1000ms);
    const auto end = Clock::now();
    levels.before = rms(audio.samples_between(quiet_from, play_start));
    levels.during = rms(audio.samples_between(play_start + 150ms, play_end));
    levels.after = rms(audio.samples_between(play_end + 400ms, end));
    return levels;
}

namespace {

// A capture that tells `ready` when its first buffer arrives.
class WatchedCapture : public audio::AudioCaptureSource {
public:
    WatchedCapture(std::unique_ptr<audio::AudioCaptureSource> capture, std::function<void()> delivered)
        : capture_(std::move(capture)), delivered_(std::move(delivered)) {}

    void start() override {
        capture_->on_audio = [this](audio::AudioData data, double timestamp) {
            if (!delivering_.exchange(true)) delivered_();
            if (on_audio) on_audio(data, timestamp);
        };
        capture_->start();
    }
    void stop() override { capture_->stop(); }
    bool is_available() override { return capture_->is_available(); }
    void request_permission(audio::PermissionCallback callback) override {
        capture_->request_permission(std::move(callback));
    }

private:
    std::unique_ptr<audio::AudioCaptureSource> capture_;
    std::function<void()> delivered_;
    std::atomic<bool> delivering_ = false;
};

// A recogniser that tells `ready` once it has been started.
class WatchedTranscriber : public audio::Transcriber {
public:
    WatchedTranscriber(std::unique_ptr<audio::Transcriber> transcriber, std::function<void()> started)
        : transcriber_(std::move(transcriber)), started_(std::move(started)) {}

    void start(audio::ResultCallback on_result) override {
        transcriber_->start(std::move(on_result));
        started_();
    }
    void stop() override { transcriber_->stop(); }
    void feed_audio(audio::AudioData audio_data) override { transcriber_->feed_audio(audio_data); }
    bool is_available() override { return transcriber_->is_available(); }
    void request_permission(audio::PermissionCallback callback) override {
        transcriber_->request_permission(std::move(callback));
    }

private:
    std::unique_ptr<audio::Transcriber> transcriber_;
    std::function<void()> started_;
};

}  // namespace

std::unique_ptr<audio::AudioCaptureSource> ReadyToHear::watch(std::unique_ptr<audio::AudioCaptureSource> capture) {
    expect();
    return std::make_unique<WatchedCapture>(std::move(capture), [state = state_] { state->arrive(); });
}

std::unique_ptr<audio::Transcriber> ReadyToHear::watch(std::unique_ptr<audio::Transcriber> transcriber) {
    expect();
    return std::make_unique<WatchedTranscriber>(std::move(transcriber), [state = state_] { state->arrive(); });
}

void ReadyToHear::expect() {
    std::lock_guard lock(state_->lock);
    ++state_->expected;
}

void ReadyToHear::State::arrive() {
    std::lock_guard guard(lock);
    ++arrived;
    changed.notify_all();
}

bool ReadyToHear::wait(std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->lock);
    return state_->changed.wait_for(lock, limit, [this] { return state_->arrived >= state_->expected; });
}

NoSoundServer::NoSoundServer()
    : previous_(qgetenv("PULSE_SERVER")), had_previous_(qEnvironmentVariableIsSet("PULSE_SERVER")) {
    qputenv("PULSE_SERVER", "unix:/nonexistent/quillora-test/pulse/native");
}

NoSoundServer::~NoSoundServer() {
    if (had_previous_)
        qputenv("PULSE_SERVER", previous_);
    else
        qunsetenv("PULSE_SERVER");
}

}  // namespace quillora::testing
