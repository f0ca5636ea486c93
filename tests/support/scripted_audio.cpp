#include "support/scripted_audio.h"

#include "core/error.h"

#include <QTest>

#include <cstring>
#include <thread>

namespace quillora::testing {

std::vector<std::uint8_t> bytes_of(const std::vector<float>& samples) {
    std::vector<std::uint8_t> bytes(samples.size() * sizeof(float));
    if (!samples.empty()) std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

std::vector<float> steady(float level, std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = i % 2 == 0 ? level : -level;
    return samples;
}

void ScriptedLog::add(const std::string& event) {
    std::lock_guard guard(lock);
    events.push_back(event);
}

std::vector<std::string> ScriptedLog::all() const {
    std::lock_guard guard(lock);
    return events;
}

ScriptedCapture::ScriptedCapture(std::shared_ptr<ScriptedLog> log, std::string name, bool start_fails)
    : log_(std::move(log)), name_(std::move(name)), start_fails_(start_fails) {}

void ScriptedCapture::start() {
    log_->add(name_ + " capture start");
    if (start_fails_) throw Error(name_ + " capture cannot start");
    running_ = true;
}

void ScriptedCapture::stop() {
    log_->add(name_ + " capture stop");
    running_ = false;
}

void ScriptedCapture::push(const std::vector<float>& samples) { push_bytes(bytes_of(samples)); }

void ScriptedCapture::push_bytes(const std::vector<std::uint8_t>& bytes) {
    if (on_audio) on_audio(audio::AudioData(bytes.data(), bytes.size()), 0.0);
}

ScriptedTranscriber::ScriptedTranscriber(std::shared_ptr<ScriptedLog> log, std::string name, bool start_fails)
    : log_(std::move(log)), name_(std::move(name)), start_fails_(start_fails) {}

void ScriptedTranscriber::start(audio::ResultCallback on_result) {
    log_->add(name_ + " transcriber start");
    if (start_fails_) throw Error(name_ + " transcriber has no model");
    std::lock_guard lock(lock_);
    on_result_ = std::move(on_result);
    running_ = true;
}

void ScriptedTranscriber::stop() {
    log_->add(name_ + " transcriber stop");
    audio::ResultCallback callback;
    {
        std::lock_guard lock(lock_);
        callback = on_result_;
        on_result_ = nullptr;
        running_ = false;
    }
    if (callback && final_on_stop) callback(*final_on_stop, 0.9, true);
}

void ScriptedTranscriber::feed_audio(audio::AudioData audio_data) {
    if (feed_fails.exchange(false)) throw Error("recogniser refused the buffer");
    std::lock_guard lock(lock_);
    if (!running_) return;
    std::vector<float> samples(audio_data.size() / sizeof(float));
    if (!samples.empty()) std::memcpy(samples.data(), audio_data.data(), samples.size() * sizeof(float));
    fed_.push_back(std::move(samples));
}

bool ScriptedTranscriber::report(const std::string& text, double confidence, bool is_final) {
    audio::ResultCallback callback;
    {
        std::lock_guard lock(lock_);
        callback = on_result_;
    }
    if (!callback) return false;
    callback(text, confidence, is_final);
    return true;
}

std::vector<std::vector<float>> ScriptedTranscriber::fed() const {
    std::lock_guard lock(lock_);
    return fed_;
}

bool ScriptedTranscriber::running() const {
    std::lock_guard lock(lock_);
    return running_;
}

namespace {

using State = ScriptedSpeech::State;

class ScriptedRequest : public platform::AudioBufferRecognitionRequest {
public:
    explicit ScriptedRequest(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void set_should_report_partial_results(bool report) override {
        note(std::string("partial results ") + (report ? "on" : "off"));
    }
    void set_requires_on_device_recognition(bool on_device) override {
        note(std::string("on device ") + (on_device ? "on" : "off"));
    }
    void append_audio_pcm_buffer(const platform::SpeechPcmBuffer& buffer) override {
        std::vector<float> samples(buffer.float_channel_data()[0],
                                   buffer.float_channel_data()[0] + buffer.frame_length());
        platform::RecognitionResultHandler handler;
        bool echo = false;
        bool hangs = false;
        {
            std::lock_guard lock(state_->lock);
            state_->appended.push_back(samples);
            state_->calls.push_back("append");
            handler = state_->handler;
            echo = state_->echo;
            hangs = state_->append_hangs;
        }
        while (hangs) std::this_thread::sleep_for(std::chrono::seconds(1));
        if (!echo || !handler) return;
        const bool is_final = !samples.empty() && samples[0] == 1.0F;
        platform::SpeechRecognitionResult result{{std::to_string(samples.size()) + " samples", {{"samples", 1.0}}},
                                                 is_final};
        handler(result, std::nullopt);
    }
    void end_audio() override { note("end audio"); }

private:
    void note(const std::string& call) {
        std::lock_guard lock(state_->lock);
        state_->calls.push_back(call);
    }
    std::shared_ptr<State> state_;
};

class ScriptedTask : public platform::RecognitionTask {
public:
    explicit ScriptedTask(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void cancel() override {
        std::lock_guard lock(state_->lock);
        state_->calls.push_back("cancel");
    }

private:
    std::shared_ptr<State> state_;
};

class ScriptedRecognizer : public platform::SpeechRecognizer {
public:
    explicit ScriptedRecognizer(std::shared_ptr<State> state) : state_(std::move(state)) {}
    bool is_available() override {
        std::lock_guard lock(state_->lock);
        return state_->available;
    }
    std::shared_ptr<platform::RecognitionTask> recognition_task(
        std::shared_ptr<platform::AudioBufferRecognitionRequest>, platform::RecognitionResultHandler handler) override {
        std::lock_guard lock(state_->lock);
        state_->handler = std::move(handler);
        ++state_->tasks_made;
        state_->calls.push_back("task");
        return std::make_shared<ScriptedTask>(state_);
    }

private:
    std::shared_ptr<State> state_;
};

}  // namespace

std::shared_ptr<platform::SpeechRecognizer> ScriptedSpeech::make_recognizer() {
    std::lock_guard lock(state_->lock);
    if (!state_->has_recognizer) return nullptr;
    return std::make_shared<ScriptedRecognizer>(state_);
}

void ScriptedSpeech::request_authorization(platform::AuthorizationHandler handler) {
    platform::SpeechAuthorizationStatus status;
    {
        std::lock_guard lock(state_->lock);
        status = state_->authorization;
    }
    handler(status);
}

std::shared_ptr<platform::AudioBufferRecognitionRequest> ScriptedSpeech::make_request() {
    return std::make_shared<ScriptedRequest>(state_);
}

std::shared_ptr<platform::PcmFormat> ScriptedSpeech::make_format(platform::CommonFormat common_format,
                                                                 double sample_rate, std::uint32_t channels,
                                                                 bool interleaved) {
    return std::make_shared<platform::PcmFormat>(
        platform::PcmFormat{common_format, sample_rate, channels, interleaved});
}

std::unique_ptr<platform::SpeechPcmBuffer> ScriptedSpeech::make_pcm_buffer(const platform::PcmFormat& format,
                                                                           std::uint32_t frame_capacity) {
    {
        std::lock_guard lock(state_->lock);
        if (!state_->makes_buffers) return nullptr;
    }
    return std::make_unique<platform::SpeechPcmBuffer>(format, frame_capacity);
}

void ScriptedSpeech::run_loop_once(std::chrono::milliseconds limit) { std::this_thread::sleep_for(limit); }

ScopedSpeech::ScopedSpeech()
    : state_(std::make_shared<ScriptedSpeech::State>()),
      previous_(platform::replace_speech_platform(std::make_unique<ScriptedSpeech>(state_))) {}

ScopedSpeech::~ScopedSpeech() { platform::replace_speech_platform(std::move(previous_)); }

audio::ResultCallback Results::callback() {
    return [this](const std::string& text, double confidence, bool is_final) {
        std::lock_guard guard(lock);
        all.push_back({text, confidence, is_final});
    };
}

std::vector<Result> Results::copy() {
    std::lock_guard guard(lock);
    return all;
}

bool Results::wait_for(std::size_t count, int timeout_ms) {
    return QTest::qWaitFor([&] { return copy().size() >= count; }, timeout_ms);
}

}  // namespace quillora::testing
