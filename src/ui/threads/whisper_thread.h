#pragma once

#include "core/time.h"
#include "core/worker_thread.h"
#include "services/sessions/whisper_service.h"

#include <QString>

#include <filesystem>
#include <string>

namespace quillora {

// One re-transcription of a past session away from the main thread. Emits
// `status_changed("Transcribing audio...")`, runs the service's
// transcribe_session, and ends with exactly one of `transcript_ready` (the
// lines heard and the positions to commit once they are stored) or
// `transcription_failed` (a short reason to show). Calls of several threads
// on one service run one after the other.
class WhisperTranscriptionThread : public WorkerThread {
    Q_OBJECT
public:
    // Only keeps the values; nothing runs before `start()`. The service is
    // the application's and outlives the thread.
    WhisperTranscriptionThread(WhisperTranscriptionService& whisper_service, std::string session_id,
                               std::filesystem::path mic_path, std::filesystem::path system_path,
                               Timestamp session_start_time);

    WhisperTranscriptionService& whisper_service;
    const std::string session_id;
    const std::filesystem::path mic_path;
    const std::filesystem::path system_path;
    const Timestamp session_start_time;

    static constexpr const char* TRANSCRIBING_TEXT = "Transcribing audio...";

signals:
    void status_changed(const QString& text);
    void transcript_ready(const quillora::SessionTranscription& transcription);
    void transcription_failed(const QString& message);

protected:
    void work() override;
};

}  // namespace quillora
