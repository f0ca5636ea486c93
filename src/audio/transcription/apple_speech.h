#pragma once

#include "audio/interfaces.h"
#include "platform/speech.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace quillora::audio {

// The on-device recogniser: one streaming request with partial results on the
// speech layer, recognition confined to the machine. feed_audio only appends
// a buffer; results arrive on the layer's delivery thread.
class AppleSpeechTranscriber : public Transcriber {
public:
    static constexpr int SAMPLE_RATE = 48000;

    AppleSpeechTranscriber();
    ~AppleSpeechTranscriber() override;

    // Does nothing while running. When the user's language has no usable
    // recogniser it returns normally and stays not running.
    void start(ResultCallback on_result) override;
    void stop() override;
    // Throws ValueError for a length that is not whole floats; the instance
    // keeps running.
    void feed_audio(AudioData audio_data) override;
    bool is_available() override;
    void request_permission(PermissionCallback callback) override;

private:
    void result_handler(const std::optional<platform::SpeechRecognitionResult>& result,
                        const std::optional<platform::SpeechError>& error);
    std::shared_ptr<ResultCallback> callback() const;
    void set_callback(std::shared_ptr<ResultCallback> callback);

    // Guards the fields below; never held across a result delivery.
    mutable std::mutex lock_;
    std::shared_ptr<platform::SpeechRecognizer> _recognizer;
    std::shared_ptr<platform::AudioBufferRecognitionRequest> _request;
    std::shared_ptr<platform::RecognitionTask> _task;
    bool _running = false;
    std::shared_ptr<platform::PcmFormat> _format;

    // The callback has a slot of its own, shared, so that a result already
    // being delivered when stop() clears it stays safe.
    mutable std::mutex callback_lock_;
    std::shared_ptr<ResultCallback> _on_result;
    // Lets a result handler that outlives the instance find it gone.
    std::shared_ptr<std::atomic<AppleSpeechTranscriber*>> self_;
};

}  // namespace quillora::audio
