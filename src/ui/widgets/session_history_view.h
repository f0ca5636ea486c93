#pragma once

#include "models/records.h"
#include "services/database/chat_feed_item_repository.h"
#include "services/database/session_repository.h"
#include "services/database/transcript_entry_repository.h"

#include <QFrame>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QMouseEvent;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace quillora {

class ChatFeedWidget;
struct SessionTranscription;
class WhisperTranscriptionService;
class WhisperTranscriptionThread;
namespace database {
class Database;
}

// One past session in the history list: its date and how many questions
// were asked in it. A left press hands the session on.
class SessionCard : public QFrame {
    Q_OBJECT
public:
    SessionCard(Session session, std::int64_t qa_count = 0, QWidget* parent = nullptr);

    // The stored UTC creation time as it reads on the card, in English
    // whatever the locale: "Mar 05, 2025  02:07 PM"; empty without one.
    static QString date_text(const std::optional<Timestamp>& created_at);
    // "1 question", "0 questions", "2 questions".
    static QString count_text(std::int64_t qa_count);

    const Session session;

signals:
    void clicked(const quillora::Session& session);

protected:
    void mousePressEvent(QMouseEvent* event) override;
};

// The page of a brain's past sessions. In list mode it shows a card per
// session with a stored feed, newest first; a card opens the session in
// detail mode: its stored feed, read-only, under a header that transcribes
// the session again from its recordings, exports it as Markdown or deletes
// it. Built once with the page stack; `load_brain` is its entry point.
//
// A transcription belongs to the page, not to the open session: at most one
// runs, it stores its lines under the session it was started for wherever
// the page stands when it ends, and the button reads "Transcribing..." until
// its thread has finished. A failed run shows why in a short line.
class SessionHistoryView : public QWidget {
    Q_OBJECT
public:
    // The most cards the list shows: the brain's newest sessions with a feed.
    static constexpr std::int64_t LIST_LIMIT = 50;

    // Both outlive the page (the controller's).
    SessionHistoryView(database::Database& db, WhisperTranscriptionService& whisper_service, QWidget* parent = nullptr);
    ~SessionHistoryView() override;

    // Shows the list of the brain's past sessions, leaving out
    // `exclude_session_id` (the live view's current session).
    void load_brain(const QString& brain_id, const std::optional<QString>& exclude_session_id = std::nullopt);

    // What the page shows, for the page stack and the tests.
    bool in_feed_view() const { return _in_feed_view; }
    const std::optional<std::string>& current_session_id() const { return _current_session_id; }
    std::vector<SessionCard*> cards() const;
    QPushButton* back_button() const { return _back_btn; }
    QPushButton* transcribe_button() const { return _transcribe_btn; }
    QPushButton* export_button() const { return _export_btn; }
    QPushButton* delete_button() const { return _delete_btn; }
    QLabel* status_label() const { return _status; }
    ChatFeedWidget* feed() const { return _feed; }
    bool is_transcribing() const { return _whisper_thread != nullptr; }

signals:
    void navigate_back();

private:
    void _setup_ui();
    void _handle_back();
    void _show_list();
    void _refresh_list();
    void _on_session_clicked(const Session& session);
    void _delete_session();
    void _export_transcript();
    void _on_transcribe_clicked();
    void _on_whisper_complete(const SessionTranscription& transcription);
    void _on_whisper_failed(const QString& message);
    void _on_whisper_finished();
    void set_detail_buttons_visible(bool visible);
    void show_status(const QString& text);

    database::Database& _db;
    WhisperTranscriptionService& _whisper_service;
    database::SessionRepository _session_repo;
    database::ChatFeedItemRepository _feed_repo;
    database::TranscriptEntryRepository _transcript_repo;

    std::optional<std::string> _current_brain_id;
    std::optional<std::string> _current_session_id;  // the session shown in detail mode
    std::optional<Session> _current_session;
    std::optional<std::string> _exclude_session_id;
    bool _in_feed_view = false;
    // The running transcription, a child of the page until its thread has finished.
    WhisperTranscriptionThread* _whisper_thread = nullptr;

    QPushButton* _back_btn = nullptr;
    QPushButton* _transcribe_btn = nullptr;
    QPushButton* _export_btn = nullptr;
    QPushButton* _delete_btn = nullptr;
    QLabel* _status = nullptr;  // why the last transcription failed; hidden when empty
    QScrollArea* _list_scroll = nullptr;
    QWidget* _list_widget = nullptr;
    QVBoxLayout* _list_layout = nullptr;  // the cards (or the empty note), then one stretch
    ChatFeedWidget* _feed = nullptr;      // the open session's stored feed, read-only
};

}  // namespace quillora
