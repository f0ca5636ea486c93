#pragma once

#include "audio/interfaces.h"
#include "audio/transcription/vosk_engine.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quillora::audio {

// The offline recogniser of systems other than macOS: Vosk with the small
// English model in the models folder. Recognition runs inside feed_audio on
// the capture thread; each buffer is brought to a fixed peak first, because
// the engine hears quiet system audio poorly.
class VoskTranscriber : public Transcriber {
public:
    VoskTranscriber();
    // With an engine of the caller's choosing instead of libvosk.
    explicit VoskTranscriber(vosk::EngineBinder bind_engine);
    ~VoskTranscriber() override;

    // Loads the model afresh and makes a recogniser. Throws when the engine
    // library or the model cannot be loaded; a second start replaces the
    // recogniser and drops what the first one held.
    void start(ResultCallback on_result) override;
    // Reports what the engine still holds as a final line, then forgets the
    // recogniser and the callback.
    void stop() override;
    // At most one result per buffer. Throws ValueError for a length that is
    // not whole floats or a sample that is not finite; the engine then sees
    // nothing.
    void feed_audio(AudioData audio_data) override;
    // True when a folder stands at the model path; its contents are not checked.
    bool is_available() override;
    // No permission is needed: true at once.
    void request_permission(PermissionCallback callback) override;

    // The 16-bit block the engine gets for a buffer: gain to a peak of 0.9
    // (at most 30, none for faint buffers), scaled by 32767, truncated, clamped.
    static std::vector<std::int16_t> normalised_int16(AudioData audio_data);

private:
    vosk::EngineBinder bind_engine_;
    // Guards both fields and every engine call; the callback runs under it,
    // so results come one at a time and none after stop() returns.
    std::mutex lock_;
    std::unique_ptr<vosk::Recognizer> _recognizer;
    ResultCallback _on_result;
};

// The model folder: "~/Library/Application Support/Quillora/models/
// vosk-model-small-en-us-0.15" with the home folder put in. Creates nothing.
std::string _model_dir();

}  // namespace quillora::audio
