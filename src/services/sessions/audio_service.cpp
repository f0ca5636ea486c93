#include "services/sessions/audio_service.h"

#include "core/failure_hook.h"
#include "core/text.h"
#include "models/enums.h"
#include "models/identifiers.h"

#include <QCoreApplication>
#include <QEvent>

#include <mutex>

namespace quillora {

// One recording's line handler: bound to its session and callback. It is
// closed once the stop has handled every line the audio thread emitted, so
// that nothing arriving later is stored beside the pending lines stored at
// the stop, nor reaches the next session.
struct AudioService::Recording {
    std::shared_ptr<Session> session;
    TranscriptCallback on_transcript;
    bool accepting = true;
};

// The three objects asked and the answers so far; kept until all three
// answered.
struct AudioService::PermissionRequest {
    std::mutex lock;
    std::map<std::string, bool> results{{"microphone", false}, {"speech_recognition", false}, {"system_audio", false}};
    int outstanding = 3;
    std::unique_ptr<audio::AudioCaptureSource> mic;
    std::unique_ptr<audio::Transcriber> speech;
    std::unique_ptr<audio::AudioCaptureSource> system;
    PermissionsCallback callback;

    bool done() {
        std::lock_guard guard(lock);
        return outstanding <= 0;
    }
};

AudioService::AudioService(database::Database& db, AudioThread::Parts parts)
    : db(db), session_repo(db), transcript_repo(db), _settings_repo(db), parts_(std::move(parts)) {}

AudioService::~AudioService() {
    // A running thread is never destroyed: end the recording first.
    if (_current_thread && _current_thread->isRunning()) {
        _current_thread->stop_recording();
        _current_thread->wait();
    }
}

AudioThread* AudioService::start_session(std::shared_ptr<Session> session, TranscriptCallback on_transcript) {
    if (_current_thread) stop_session();
    session->is_live = true;
    session_repo.create(*session);
    _current_session = session;
    _partial_transcripts.clear();
    try {
        const UserSettings settings = _settings_repo.get();
        _current_thread = std::make_unique<AudioThread>(session->id, settings.default_input_device,
                                                        settings.default_output_device, parts_);
        recording_ = std::make_shared<Recording>(Recording{session, std::move(on_transcript)});
        // The thread object lives on this thread, so the lines are handled
        // here; queued ones die with the thread object.
        QObject::connect(_current_thread.get(), &AudioThread::transcript_update, _current_thread.get(),
                         [this, recording = recording_](const QString& speaker, const QString& text, double confidence,
                                                        bool is_final) {
                             run_guarded([&] { handle_transcript(*recording, speaker, text, confidence, is_final); });
                         });
        _current_thread->start();
    } catch (...) {
        // No stored session may stay live without a recording behind it.
        if (recording_) recording_->accepting = false;
        _current_thread.reset();
        _current_session.reset();
        _partial_transcripts.clear();
        session_repo.end_session(session->id);
        throw;
    }
    return _current_thread.get();
}

void AudioService::handle_transcript(Recording& recording, const QString& speaker_text, const QString& text,
                                     double confidence, bool is_final) {
    const std::string speaker_value = speaker_text.toStdString();
    const SpeakerType speaker = from_text<SpeakerType>(speaker_value);
    if (!recording.accepting) return;
    TranscriptEntry entry{
        .session_id = recording.session->id,
        .speaker = speaker,
        .text = text.toStdString(),
        .confidence = confidence,
        .timestamp = now(),
    };
    if (is_final) {
        transcript_repo.create(entry);
        set_pending(speaker_value, "");
    } else {
        set_pending(speaker_value, entry.text);
    }
    recording.on_transcript(entry, is_final);
}

void AudioService::set_pending(const std::string& speaker, const std::string& text) {
    for (auto& [key, pending] : _partial_transcripts) {
        if (key == speaker) {
            pending = text;
            return;
        }
    }
    _partial_transcripts.emplace_back(speaker, text);
}

std::optional<Session> AudioService::stop_session() {
    if (!_current_thread || !_current_session) return std::nullopt;
    _current_thread->stop_recording();
    _current_thread->wait();
    handle_queued_lines();
    _current_thread.reset();
    store_pending_lines(*_current_session);
    session_repo.end_session(_current_session->id);
    std::optional<Session> ended = session_repo.get(_current_session->id);
    _current_session.reset();
    _partial_transcripts.clear();
    return ended;
}

void AudioService::handle_queued_lines() {
    // The recognisers' last words (said just before the stop, or given by a
    // recogniser as it shuts down) are still queued for this thread. A final
    // one is stored and clears its speaker's pending line, so nothing is lost
    // and nothing is stored twice.
    QCoreApplication::sendPostedEvents(_current_thread.get(), QEvent::MetaCall);
    if (recording_) recording_->accepting = false;
}

void AudioService::store_pending_lines(const Session& session) {
    for (const auto& [speaker, pending] : _partial_transcripts) {
        const std::string trimmed = text::strip(pending);
        if (trimmed.empty()) continue;
        transcript_repo.create(TranscriptEntry{
            .session_id = session.id,
            .speaker = from_text<SpeakerType>(speaker),
            .text = trimmed,
            .confidence = PENDING_LINE_CONFIDENCE,
            .timestamp = now(),
        });
    }
}

std::shared_ptr<Session> AudioService::get_current_session() const { return _current_session; }

bool AudioService::is_recording() const { return _current_thread && _current_thread->isRunning(); }

std::map<std::string, bool> AudioService::check_permissions() {
    const auto mic = parts_.make_mic_capture(std::nullopt);
    const auto speech = parts_.make_transcriber();
    const auto system = parts_.make_system_capture(std::nullopt);
    std::map<std::string, bool> permissions;
    permissions["microphone"] = mic->is_available();
    permissions["speech_recognition"] = speech->is_available();
    permissions["system_audio"] = system->is_available();
    return permissions;
}

void AudioService::request_permissions(PermissionsCallback callback) {
    std::erase_if(permission_requests_,
                  [](const std::shared_ptr<PermissionRequest>& request) { return request->done(); });
    auto request = std::make_shared<PermissionRequest>();
    request->callback = std::move(callback);
    request->mic = parts_.make_mic_capture(std::nullopt);
    request->speech = parts_.make_transcriber();
    request->system = parts_.make_system_capture(std::nullopt);
    permission_requests_.push_back(request);
    // The handlers hold the request weakly: the objects that call them are
    // part of it.
    auto answer = [weak = std::weak_ptr<PermissionRequest>(request)](const char* key) {
        return [weak, key](bool granted) {
            const std::shared_ptr<PermissionRequest> request = weak.lock();
            if (!request) return;
            std::map<std::string, bool> results;
            bool complete = false;
            {
                std::lock_guard guard(request->lock);
                request->results[key] = granted;
                complete = --request->outstanding == 0;
                results = request->results;
            }
            if (complete) request->callback(results);
        };
    };
    request->mic->request_permission(answer("microphone"));
    request->speech->request_permission(answer("speech_recognition"));
    request->system->request_permission(answer("system_audio"));
}

}  // namespace quillora
