#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Our layer over what the on-device recogniser uses of a speech framework: a
// recogniser for the user's language, a streaming request that takes PCM
// buffers, the task that recognises it and reports results with partial
// hypotheses, the authorisation request, and the run loop that a process
// services for results to arrive. On Linux the back end is PocketSphinx;
// tests may install a scripted one.
namespace quillora::platform {

enum class SpeechAuthorizationStatus { NotDetermined, Denied, Restricted, Authorized };

struct TranscriptionSegment {
    std::string substring;
    double confidence = 0.0;
};

struct Transcription {
    std::string formatted_string;
    std::vector<TranscriptionSegment> segments;
};

struct SpeechRecognitionResult {
    Transcription best_transcription;
    bool is_final = false;
};

struct SpeechError {
    std::string message;
};

// Called by the platform each time it has something to report: a result, or
// an error. Runs on the platform's delivery thread.
using RecognitionResultHandler =
    std::function<void(const std::optional<SpeechRecognitionResult>& result, const std::optional<SpeechError>& error)>;

enum class CommonFormat { PcmFloat32 };

struct PcmFormat {
    CommonFormat common_format = CommonFormat::PcmFloat32;
    double sample_rate = 48000.0;
    std::uint32_t channel_count = 1;
    bool interleaved = false;
};

// A buffer of float samples, one array per channel, with room for
// frame_capacity frames of which frame_length are valid.
class SpeechPcmBuffer {
public:
    SpeechPcmBuffer(const PcmFormat& format, std::uint32_t frame_capacity);

    const PcmFormat& format() const { return format_; }
    std::uint32_t frame_capacity() const { return frame_capacity_; }
    std::uint32_t frame_length() const { return frame_length_; }
    void set_frame_length(std::uint32_t frames);
    float* const* float_channel_data() { return pointers_.data(); }
    const float* const* float_channel_data() const { return pointers_.data(); }

private:
    PcmFormat format_;
    std::uint32_t frame_capacity_;
    std::uint32_t frame_length_ = 0;
    std::vector<std::vector<float>> channels_;
    std::vector<float*> pointers_;
};

class AudioBufferRecognitionRequest {
public:
    virtual ~AudioBufferRecognitionRequest() = default;
    virtual void set_should_report_partial_results(bool report) = 0;
    virtual void set_requires_on_device_recognition(bool on_device) = 0;
    // The request keeps its own copy of the samples.
    virtual void append_audio_pcm_buffer(const SpeechPcmBuffer& buffer) = 0;
    // No more audio follows.
    virtual void end_audio() = 0;
};

class RecognitionTask {
public:
    virtual ~RecognitionTask() = default;
    // The task stops; the handler is not called after this returns.
    virtual void cancel() = 0;
};

class SpeechRecognizer {
public:
    virtual ~SpeechRecognizer() = default;
    virtual bool is_available() = 0;
    virtual std::shared_ptr<RecognitionTask> recognition_task(std::shared_ptr<AudioBufferRecognitionRequest> request,
                                                              RecognitionResultHandler handler) = 0;
};

using AuthorizationHandler = std::function<void(SpeechAuthorizationStatus status)>;

class SpeechPlatform {
public:
    virtual ~SpeechPlatform() = default;
    // A recogniser for the user's default language, or null when there is none.
    virtual std::shared_ptr<SpeechRecognizer> make_recognizer() = 0;
    // The handler is called once, later, on any thread.
    virtual void request_authorization(AuthorizationHandler handler) = 0;
    virtual std::shared_ptr<AudioBufferRecognitionRequest> make_request() = 0;
    virtual std::shared_ptr<PcmFormat> make_format(CommonFormat common_format, double sample_rate,
                                                   std::uint32_t channels, bool interleaved) = 0;
    // Null when no buffer can be made.
    virtual std::unique_ptr<SpeechPcmBuffer> make_pcm_buffer(const PcmFormat& format, std::uint32_t frame_capacity) = 0;
    // Runs the calling thread's run loop once, for at most `limit`.
    virtual void run_loop_once(std::chrono::milliseconds limit) = 0;
};

SpeechPlatform& speech_platform();

// Installs `platform` (none: the system's own back end again) and returns the
// one it replaces.
std::unique_ptr<SpeechPlatform> replace_speech_platform(std::unique_ptr<SpeechPlatform> platform);

}  // namespace quillora::platform
