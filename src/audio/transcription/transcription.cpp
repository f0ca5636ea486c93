#include "audio/transcription/transcription.h"

#if defined(__APPLE__)
#include "audio/transcription/apple_speech.h"
#include "audio/transcription/subprocess_transcriber.h"
#else
#include "audio/transcription/vosk_transcriber.h"
#endif

namespace quillora::audio {

std::unique_ptr<Transcriber> create_transcriber() {
#if defined(__APPLE__)
    return std::make_unique<AppleSpeechTranscriber>();
#else
    return std::make_unique<VoskTranscriber>();
#endif
}

std::unique_ptr<Transcriber> create_subprocess_transcriber() {
#if defined(__APPLE__)
    return std::make_unique<SubprocessTranscriber>();
#else
    return std::make_unique<VoskTranscriber>();
#endif
}

}  // namespace quillora::audio
