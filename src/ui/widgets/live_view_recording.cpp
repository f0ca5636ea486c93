// The live page's recordings: starting and stopping them through the audio
// service, the live transcript (stored rows, the feed, the listening bar),
// and the rows a stopped recording offers: its export and its rating.
#include "ui/widgets/live_view.h"

#include "core/text.h"
#include "services/maker/feedback_service.h"
#include "services/sessions/audio_service.h"
#include "services/sessions/export_service.h"
#include "ui/app_services.h"
#include "ui/dialogs.h"
#include "ui/styles/styles.h"
#include "ui/widgets/chat_feed.h"

#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QStringList>

namespace quillora {

namespace styles = ui::styles;

namespace {

constexpr const char* UNNAMED_RECORDING = "Recording";
constexpr const char* LISTENING_ELLIPSIS = "...";

}  // namespace

void LiveView::_toggle_recording() {
    if (is_recording())
        _stop_recording();
    else
        _start_recording();
}

void LiveView::_start_recording() {
    // One recording at a time; the page's own is stopped, not replaced.
    if (is_recording()) return;
    auto session = std::make_shared<Session>();
    session->name = _active_brain ? _active_brain->name : UNNAMED_RECORDING;
    if (_active_brain) session->current_brain_id = _active_brain->id;
    const std::shared_ptr<Session> idle = _session;

    // The idle session is ended only once the recording runs: a start that
    // fails leaves it current and usable.
    AudioThread* audio_thread = app.audio_service->start_session(
        session, [this](const TranscriptEntry& entry, bool is_final) { _on_transcript(entry, is_final); });
    if (idle && !idle->ended_at) _session_repo.end_session(idle->id);
    _session = app.audio_service->get_current_session();
    _final_transcripts.clear();
    _partial_entry.reset();

    const int recording_number = ++_recording_number;
    const auto ended = [this, recording_number] { _on_audio_thread_ended(recording_number); };
    connect(audio_thread, &QThread::finished, this, ended);
    connect(audio_thread, &AudioThread::status_changed, this,
            [this, recording_number](const QString& status) { _on_audio_status(recording_number, status); });
    // A thread that failed at once may have ended before it could be heard.
    if (!audio_thread->isRunning()) QMetaObject::invokeMethod(this, ended, Qt::QueuedConnection);
    _listening_text->clear();
    _recording_problems.clear();
    _show_recording_controls(true);
    _announce_recording(true);
    // What the thread said before the connection was made.
    for (const QString& status : audio_thread->statuses_so_far()) _on_audio_status(recording_number, status);
}

void LiveView::_stop_recording() {
    const std::optional<std::string> session_id = _session ? std::optional(_session->id) : std::nullopt;
    // Any later end of this recording's audio thread is old news.
    ++_recording_number;
    const std::optional<Session> stopped = app.audio_service->stop_session();
    // The stored record carries the stop's end time; keeping it means the
    // session is never ended a second time.
    if (stopped && session_id && stopped->id == *session_id) _session = std::make_shared<Session>(*stopped);
    _show_recording_controls(false);
    _announce_recording(false);
    if (session_id) {
        _add_export_item(*session_id);
        _maybe_show_feedback(*session_id);
    }
    _start_new_session();
}

void LiveView::_show_recording_controls(bool recording) {
    _record_btn->setVisible(!recording);
    _listening_bar->setVisible(recording);
    if (recording) {
        _dot_anim->start();
    } else {
        _dot_anim->stop();
        _dot_opacity->setOpacity(1.0);
    }
}

void LiveView::_on_audio_thread_ended(int recording_number) {
    // Only a thread that ended by itself: a stop counts the recording on first.
    if (recording_number != _recording_number) return;
    // The session stays current until the user stops it; the dot stops
    // pulsing because nothing is heard any more.
    _dot_anim->stop();
    _dot_opacity->setOpacity(1.0);
    _announce_recording(false);
}

void LiveView::_announce_recording(bool recording) {
    if (recording == _announced_recording) return;
    _announced_recording = recording;
    emit recording_changed(recording);
}

// The audio thread's phases are not shown; what it cannot do is, since the
// recording would otherwise look as if nobody had spoken yet.
void LiveView::_on_audio_status(int recording_number, const QString& status) {
    if (recording_number != _recording_number) return;
    static const QStringList problems{
        QString::fromLatin1(AudioThread::MIC_CAPTURE_UNAVAILABLE),
        QString::fromLatin1(AudioThread::SYSTEM_CAPTURE_UNAVAILABLE),
        QString::fromLatin1(AudioThread::MIC_TRANSCRIPTION_UNAVAILABLE),
        QString::fromLatin1(AudioThread::SYSTEM_TRANSCRIPTION_UNAVAILABLE),
    };
    if (!problems.contains(status) || _recording_problems.contains(status)) return;
    _recording_problems.append(status);
    if (!_final_transcripts.empty() || _partial_entry) return;
    // A source that cannot capture matters more than a stream that is only not recognised.
    const bool capture_lost =
        _recording_problems.contains(QString::fromLatin1(AudioThread::MIC_CAPTURE_UNAVAILABLE)) ||
        _recording_problems.contains(QString::fromLatin1(AudioThread::SYSTEM_CAPTURE_UNAVAILABLE));
    QStringList shown;
    for (const QString& problem : _recording_problems) {
        const bool is_capture = problem == QString::fromLatin1(AudioThread::MIC_CAPTURE_UNAVAILABLE) ||
                                problem == QString::fromLatin1(AudioThread::SYSTEM_CAPTURE_UNAVAILABLE);
        if (is_capture || !capture_lost) shown.append(problem);
    }
    const QString text = shown.join(QStringLiteral(" · "));
    _listening_text->setStyleSheet(QStringLiteral("color: ") + styles::TEXT_SECONDARY + QStringLiteral(";"));
    _listening_text->setToolTip(text);
    _listening_text->setText(text);
}

// ---- the live transcript ----

void LiveView::_on_transcript(const TranscriptEntry& entry, bool is_final) {
    if (is_final) {
        _final_transcripts.push_back(entry);
        _partial_entry.reset();
        const std::string content = std::string(speaker_label(entry.speaker)) + ": " + entry.text;
        if (_session) {
            _feed_repo.create(ChatFeedItem{.session_id = _session->id,
                                           .item_type = FeedItemType::TRANSCRIPT,
                                           .content = content,
                                           .position = _feed_repo.get_next_position(_session->id)});
        }
        _chat_feed->add_transcript(QString::fromStdString(content));
    } else {
        _partial_entry = entry;
    }
    _show_listening_line(entry);
}

void LiveView::_show_listening_line(const TranscriptEntry& entry) {
    const std::size_t length = text::length(entry.text);
    const std::size_t kept = LISTENING_TEXT_LIMIT - std::string_view(LISTENING_ELLIPSIS).size();
    const std::string shown =
        length <= LISTENING_TEXT_LIMIT ? entry.text : LISTENING_ELLIPSIS + text::slice(entry.text, length - kept);
    const QString& colour = entry.speaker == SpeakerType::USER ? styles::USER_COLOR : styles::TEXT_SECONDARY;
    _listening_text->setStyleSheet(QStringLiteral("color: ") + colour + QStringLiteral(";"));
    _listening_text->setToolTip(QString());
    _listening_text->setText(QString::fromStdString(shown));
}

// ---- export and rating ----

void LiveView::_add_export_item(const std::string& session_id) {
    ExportItem* item = _chat_feed->add_export_item();
    connect(item, &ExportItem::clicked, this, [this, session_id] { _export_session(session_id); });
}

void LiveView::_maybe_show_feedback(const std::string& session_id) {
    // Only a user who said yes is asked; never asked counts as no.
    if (_settings_repo.get().feedback_opt_in != true) return;
    FeedbackItem* item = _chat_feed->add_feedback_item();
    connect(item, &FeedbackItem::rated, this, [this, session_id](int rating) { _submit_feedback(session_id, rating); });
}

void LiveView::_submit_feedback(const std::string& session_id, int rating) {
    _session_repo.set_rating(session_id, rating);
    // The rating is the user's and stays stored; the packet is a courtesy
    // to the maker, so a post that fails (no key, no network, a time-out
    // bounded at FEEDBACK_TIMEOUT, an error status) is simply dropped.
    try {
        FeedbackClient().submit(SessionPackager(*app.db).package(session_id, rating));
    } catch (const std::exception& failure) {
        qWarning("Feedback not sent: %s", failure.what());
    }
}

void LiveView::_export_session(const std::string& session_id) {
    // The text is taken at the click, before the dialog, with the rows stored by then.
    const std::string markdown = build_export_markdown(session_id, *app.db);
    const QString path = ui::dialogs::get_save_file_name(this, QStringLiteral("Export Session"),
                                                         QString::fromLatin1(SESSION_EXPORT_FILE_NAME),
                                                         QStringLiteral("Markdown Files (*.md)"));
    if (path.isEmpty()) return;
    try {
        write_export(path.toStdString(), markdown);
    } catch (const ExportError& failure) {
        _chat_feed->add_status(QStringLiteral("Export failed: ") + QString::fromStdString(failure.what()));
    }
}

}  // namespace quillora
