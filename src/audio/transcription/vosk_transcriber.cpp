#include "audio/transcription/vosk_transcriber.h"

#include "core/error.h"
#include "core/json.h"
#include "core/paths.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>

namespace quillora::audio {
namespace {

constexpr float ENGINE_SAMPLE_RATE = 48000.0F;
constexpr double GAIN_THRESHOLD = 0.005;
constexpr double TARGET_PEAK = 0.9;
constexpr double MAX_GAIN = 30.0;
constexpr double INT16_SCALE = 32767.0;
constexpr double UTTERANCE_CONFIDENCE = 0.9;
constexpr double PARTIAL_CONFIDENCE = 0.5;

std::vector<double> samples_of(AudioData audio_data) {
    if (audio_data.size() % sizeof(float) != 0) {
        throw ValueError("audio buffer of " + std::to_string(audio_data.size()) + " bytes is not whole 32-bit samples");
    }
    std::vector<double> samples(audio_data.size() / sizeof(float));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        float sample = 0.0F;
        std::memcpy(&sample, audio_data.data() + i * sizeof(float), sizeof(float));
        samples[i] = sample;
    }
    return samples;
}

// The text under `key` of an engine answer, when there is a non-empty one.
std::optional<std::string> text_under(const std::string& answer, const char* key) {
    const Json data = json::loads(answer);
    if (!data.is_object() || !data.contains(key) || !data[key].is_string()) return std::nullopt;
    std::string text = data[key].get<std::string>();
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace

std::string _model_dir() {
    return (paths::home_dir() / "Library" / "Application Support" / "Quillora" / "models" /
            "vosk-model-small-en-us-0.15")
        .string();
}

VoskTranscriber::VoskTranscriber() : VoskTranscriber(vosk::bind_libvosk) {}

VoskTranscriber::VoskTranscriber(vosk::EngineBinder bind_engine) : bind_engine_(std::move(bind_engine)) {}

VoskTranscriber::~VoskTranscriber() = default;

void VoskTranscriber::start(ResultCallback on_result) {
    const std::shared_ptr<vosk::Engine> engine = bind_engine_();
    {
        std::lock_guard lock(lock_);
        _on_result = std::move(on_result);
    }
    // The lock is not held while the model loads, so buffers arriving now are
    // dropped at once instead of piling up behind it.
    std::unique_ptr<vosk::Model> model = engine->load_model(_model_dir());
    std::unique_ptr<vosk::Recognizer> recognizer = model->make_recognizer(ENGINE_SAMPLE_RATE);
    recognizer->set_words(true);
    std::lock_guard lock(lock_);
    _recognizer = std::move(recognizer);
}

void VoskTranscriber::stop() {
    std::lock_guard lock(lock_);
    if (_recognizer) {
        const std::optional<std::string> text = text_under(_recognizer->final_result(), "text");
        if (text && _on_result) _on_result(*text, UTTERANCE_CONFIDENCE, true);
    }
    _recognizer.reset();
    _on_result = nullptr;
}

std::vector<std::int16_t> VoskTranscriber::normalised_int16(AudioData audio_data) {
    const std::vector<double> samples = samples_of(audio_data);
    double peak = 0.0;
    for (const double sample : samples) peak = std::max(peak, std::abs(sample));
    const double gain = peak > GAIN_THRESHOLD ? std::min(TARGET_PEAK / peak, MAX_GAIN) : 1.0;
    std::vector<std::int16_t> block(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double scaled = samples[i] * gain * INT16_SCALE;
        if (!std::isfinite(scaled)) throw ValueError("audio buffer holds a sample that is not a finite number");
        block[i] = static_cast<std::int16_t>(std::clamp(std::trunc(scaled), -32768.0, 32767.0));
    }
    return block;
}

void VoskTranscriber::feed_audio(AudioData audio_data) {
    std::lock_guard lock(lock_);
    if (!_recognizer) return;
    const std::vector<std::int16_t> block = normalised_int16(audio_data);
    if (_recognizer->accept_waveform(block)) {
        const std::optional<std::string> text = text_under(_recognizer->result(), "text");
        if (text && _on_result) _on_result(*text, UTTERANCE_CONFIDENCE, true);
    } else {
        const std::optional<std::string> text = text_under(_recognizer->partial_result(), "partial");
        if (text && _on_result) _on_result(*text, PARTIAL_CONFIDENCE, false);
    }
}

bool VoskTranscriber::is_available() {
    std::error_code error;
    return std::filesystem::is_directory(_model_dir(), error);
}

void VoskTranscriber::request_permission(PermissionCallback callback) { callback(true); }

}  // namespace quillora::audio
