#pragma once

#include "models/records.h"
#include "services/database/database.h"
#include "services/database/session_repository.h"
#include "services/database/transcript_entry_repository.h"
#include "services/database/user_settings_repository.h"
// In ui/threads/ by the program's layout, but built into the audio library that the services link: no UI dependency.
#include "ui/threads/audio_thread.h"

#include <QObject>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillora {

// Runs the recorded sessions: one audio thread per recording, every final
// line stored as a transcript entry at once, the newest partial line of each
// speaker kept and stored when the recording stops. Used on the main thread
// only; the lines arrive there too.
class AudioService {
public:
    using TranscriptCallback = std::function<void(const TranscriptEntry& entry, bool is_final)>;
    using PermissionsCallback = std::function<void(const std::map<std::string, bool>& permissions)>;

    explicit AudioService(database::Database& db, AudioThread::Parts parts = AudioThread::Parts::system());
    ~AudioService();
    AudioService(const AudioService&) = delete;
    AudioService& operator=(const AudioService&) = delete;

    // Stops a recording still held, stores `session` live and starts its
    // audio thread. The record is shared with the caller and becomes the
    // current session. A failure after the session was stored ends it again.
    AudioThread* start_session(std::shared_ptr<Session> session, TranscriptCallback on_transcript);
    // Waits for the audio thread, stores the pending lines, ends the session
    // and returns it as stored; none when nothing was recording.
    std::optional<Session> stop_session();
    std::shared_ptr<Session> get_current_session() const;
    bool is_recording() const;

    // {"microphone", "speech_recognition", "system_audio"}: whether each works here.
    std::map<std::string, bool> check_permissions();
    // Asks for all three; calls back once, after the third answer, on its thread.
    void request_permissions(PermissionsCallback callback);

    static constexpr double PENDING_LINE_CONFIDENCE = 0.5;

private:
    struct Recording;
    struct PermissionRequest;

    void handle_transcript(Recording& recording, const QString& speaker, const QString& text, double confidence,
                           bool is_final);
    void set_pending(const std::string& speaker, const std::string& text);
    // Handles the lines the finished audio thread emitted that still wait in
    // the event queue, then closes the recording's handler.
    void handle_queued_lines();
    void store_pending_lines(const Session& session);

    database::Database& db;
    database::SessionRepository session_repo;
    database::TranscriptEntryRepository transcript_repo;
    database::UserSettingsRepository _settings_repo;
    AudioThread::Parts parts_;
    std::unique_ptr<AudioThread> _current_thread;
    std::shared_ptr<Session> _current_session;
    // Speaker text to pending line, in the order the speakers first spoke.
    std::vector<std::pair<std::string, std::string>> _partial_transcripts;
    // The recording whose lines are taken; closed once its stop handled the
    // lines queued before the audio thread finished.
    std::shared_ptr<Recording> recording_;
    std::vector<std::shared_ptr<PermissionRequest>> permission_requests_;
};

}  // namespace quillora
