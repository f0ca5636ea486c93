#include "ui/threads/whisper_thread.h"

namespace quillora {

WhisperTranscriptionThread::WhisperTranscriptionThread(WhisperTranscriptionService& whisper_service,
                                                       std::string session_id, std::filesystem::path mic_path,
                                                       std::filesystem::path system_path, Timestamp session_start_time)
    : whisper_service(whisper_service),
      session_id(std::move(session_id)),
      mic_path(std::move(mic_path)),
      system_path(std::move(system_path)),
      session_start_time(session_start_time) {}

void WhisperTranscriptionThread::work() {
    emit status_changed(QString::fromUtf8(TRANSCRIBING_TEXT));
    SessionTranscription heard;
    try {
        heard = whisper_service.transcribe_session(session_id, mic_path, system_path, session_start_time);
    } catch (const Error& error) {
        // A missing recording, no key, a refused upload: the user's to fix,
        // not a fault of the program. Anything else goes to the failure handler.
        emit transcription_failed(QString::fromStdString(error.what()));
        return;
    }
    emit transcript_ready(heard);
}

}  // namespace quillora
