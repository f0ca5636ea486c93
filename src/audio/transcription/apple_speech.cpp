#include "audio/transcription/apple_speech.h"

#include "core/error.h"

#include <cstring>

namespace quillora::audio {

AppleSpeechTranscriber::AppleSpeechTranscriber()
    : self_(std::make_shared<std::atomic<AppleSpeechTranscriber*>>(this)) {}

AppleSpeechTranscriber::~AppleSpeechTranscriber() {
    stop();
    self_->store(nullptr);
}

bool AppleSpeechTranscriber::is_available() {
    const std::shared_ptr<platform::SpeechRecognizer> recognizer = platform::speech_platform().make_recognizer();
    return recognizer != nullptr && recognizer->is_available();
}

void AppleSpeechTranscriber::request_permission(PermissionCallback callback) {
    platform::speech_platform().request_authorization(
        [callback = std::move(callback)](platform::SpeechAuthorizationStatus status) {
            callback(status == platform::SpeechAuthorizationStatus::Authorized);
        });
}

void AppleSpeechTranscriber::start(ResultCallback on_result) {
    {
        std::lock_guard lock(lock_);
        if (_running) return;
    }
    set_callback(std::make_shared<ResultCallback>(std::move(on_result)));
    platform::SpeechPlatform& speech = platform::speech_platform();
    std::shared_ptr<platform::SpeechRecognizer> recognizer = speech.make_recognizer();
    {
        std::lock_guard lock(lock_);
        _recognizer = recognizer;
    }
    if (!recognizer || !recognizer->is_available()) return;

    std::shared_ptr<platform::AudioBufferRecognitionRequest> request = speech.make_request();
    {
        std::lock_guard lock(lock_);
        _request = request;
    }
    request->set_should_report_partial_results(true);
    request->set_requires_on_device_recognition(true);
    std::shared_ptr<platform::PcmFormat> format =
        speech.make_format(platform::CommonFormat::PcmFloat32, static_cast<double>(SAMPLE_RATE), 1, false);
    {
        std::lock_guard lock(lock_);
        _format = format;
    }
    // The handler reaches the instance through a weak link, so a result the
    // platform delivers after the instance is gone does nothing.
    std::weak_ptr<std::atomic<AppleSpeechTranscriber*>> self = self_;
    std::shared_ptr<platform::RecognitionTask> task =
        recognizer->recognition_task(request, [self](const std::optional<platform::SpeechRecognitionResult>& result,
                                                     const std::optional<platform::SpeechError>& error) {
            const auto link = self.lock();
            if (AppleSpeechTranscriber* instance = link ? link->load() : nullptr)
                instance->result_handler(result, error);
        });
    std::lock_guard lock(lock_);
    _task = std::move(task);
    _running = true;
}

void AppleSpeechTranscriber::result_handler(const std::optional<platform::SpeechRecognitionResult>& result,
                                            const std::optional<platform::SpeechError>& error) {
    if (error || !result) return;
    const platform::Transcription& best = result->best_transcription;
    const std::string& text = best.formatted_string;
    if (text.empty()) return;
    double confidence = 0.0;
    if (!best.segments.empty()) {
        double sum = 0.0;
        for (const platform::TranscriptionSegment& segment : best.segments) sum += segment.confidence;
        confidence = sum / static_cast<double>(best.segments.size());
    }
    const std::shared_ptr<ResultCallback> on_result = callback();
    if (on_result && *on_result) (*on_result)(text, confidence, result->is_final);
}

void AppleSpeechTranscriber::feed_audio(AudioData audio_data) {
    std::lock_guard lock(lock_);
    if (!_running || !_request || !_format) return;
    const std::size_t num_samples = audio_data.size() / sizeof(float);
    if (audio_data.size() % sizeof(float) != 0) {
        throw ValueError("audio buffer of " + std::to_string(audio_data.size()) + " bytes is not whole 32-bit samples");
    }
    std::unique_ptr<platform::SpeechPcmBuffer> buffer =
        platform::speech_platform().make_pcm_buffer(*_format, static_cast<std::uint32_t>(num_samples));
    if (!buffer) return;
    buffer->set_frame_length(static_cast<std::uint32_t>(num_samples));
    if (num_samples > 0) std::memcpy(buffer->float_channel_data()[0], audio_data.data(), num_samples * sizeof(float));
    _request->append_audio_pcm_buffer(*buffer);
}

void AppleSpeechTranscriber::stop() {
    std::lock_guard lock(lock_);
    if (!_running) return;
    if (_request) _request->end_audio();
    if (_task) {
        _task->cancel();
        _task.reset();
    }
    _request.reset();
    _recognizer.reset();
    set_callback(nullptr);
    _running = false;
}

std::shared_ptr<ResultCallback> AppleSpeechTranscriber::callback() const {
    std::lock_guard lock(callback_lock_);
    return _on_result;
}

void AppleSpeechTranscriber::set_callback(std::shared_ptr<ResultCallback> callback) {
    std::lock_guard lock(callback_lock_);
    _on_result = std::move(callback);
}

}  // namespace quillora::audio
