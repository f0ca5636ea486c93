#pragma once

#include "models/audit_records.h"
#include "models/records.h"
#include "services/database/chat_feed_item_repository.h"
#include "services/database/session_repository.h"
#include "services/database/user_settings_repository.h"
#include "services/question/conversation.h"
#include "ui/widgets/live_question_row.h"

#include <QString>
#include <QStringList>
#include <QWidget>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QComboBox;
class QGraphicsOpacityEffect;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPropertyAnimation;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace quillora {

class AppServices;
class AuditWindow;
class ChatFeedWidget;
class QueryExecutionThread;

// The main page: the active brain and its current session, recordings with
// their live transcript, the brain's preset questions and typed questions
// answered into the feed, and after a recording its export and rating rows.
//
// There is always a current session once a brain is active: an idle one
// (stored at once, not live, named after the brain), or while a recording
// runs the recorded one that the audio service holds. Questions and
// transcript rows are stored under it. A recorded session stays current
// until its stop, whatever happens to the brain list meanwhile; the stop
// then opens an idle session for the brain active at that moment.
class LiveView : public QWidget {
    Q_OBJECT
public:
    // Longest transcript line the listening bar shows whole; a longer one
    // shows "..." and its end, in as many characters.
    static constexpr std::size_t LISTENING_TEXT_LIMIT = 60;
    static constexpr int QUESTIONS_MAX_HEIGHT = 160;
    static constexpr int DOT_PULSE_MS = 800;
    // The prefix of a question's status line once it failed; what follows is the reason.
    static constexpr const char* FAILED_PREFIX = "Failed: ";

    // Builds the page and loads the brain list; the newest brain becomes
    // active with a new idle session.
    explicit LiveView(AppServices& app, QWidget* parent = nullptr);
    // Questions still running go on without the page and delete themselves
    // when they end.
    ~LiveView() override;

    // Reloads the brain selector: the newest brain becomes active with its
    // questions and a new idle session (while recording, the recorded session
    // stays current). An empty list changes nothing else.
    void refresh_brains();
    // Selects that brain when the selector holds it and it is not selected.
    void set_active_brain(const QString& brain_id);
    // The pop-out button's look in the detached window (true) or the panel.
    void set_detached(bool detached);
    // Shows or hides the pop-out button: hidden while the window has no tray
    // to go back to.
    void set_pop_out_available(bool available);

    // Starts a recorded session for the active brain ("Recording" without one).
    void _start_recording();
    // Stops the recording, offers its export (and a rating when the user
    // opted in) and opens a new idle session.
    void _stop_recording();
    // Stops the page's own recording while it is the audio service's current
    // session (even when its audio thread already ended), else starts one.
    void _toggle_recording();

    // The state the page shows.
    const std::optional<Brain>& active_brain() const { return _active_brain; }
    std::shared_ptr<const Session> current_session() const { return _session; }
    // Whether the current session is the recording the audio service holds.
    bool is_recording() const;

    // The widgets a user works with.
    ChatFeedWidget* chat_feed() const { return _chat_feed; }
    QComboBox* brain_combo() const { return _brain_combo; }
    QPushButton* record_button() const { return _record_btn; }
    QWidget* listening_bar() const { return _listening_bar; }
    QLabel* listening_text() const { return _listening_text; }
    QPushButton* stop_button() const { return _stop_btn; }
    QLineEdit* input() const { return _input; }
    QPushButton* send_button() const { return _send_btn; }
    QScrollArea* questions_scroll() const { return _questions_scroll; }
    const std::vector<LiveQuestionRow*>& question_rows() const { return _question_rows; }
    const std::optional<std::string>& active_question_id() const { return _active_question_id; }
    // The details window opened last, if any.
    AuditWindow* audit_window() const { return _audit_window.get(); }

    // Handlers of the question threads' reports, of the recording and of
    // the rows a stopped recording offers; public so that tests can drive
    // them as the threads, the audio service and the rows do.
    void _on_step_update(const std::string& thread_id, const ExecutionStep& step);
    void _on_delta(const std::string& thread_id, const std::string& text);
    void _on_tool_call(const std::string& thread_id, const ToolCallDetail& detail);
    void _on_complete(const std::string& thread_id, const AIResponse& response);
    void _on_error(const std::string& thread_id, const std::string& message);
    void _on_transcript(const TranscriptEntry& entry, bool is_final);
    void _submit_feedback(const std::string& session_id, int rating);
    void _export_session(const std::string& session_id);

signals:
    void navigate_to_picker();
    void navigate_to_brain_edit(const QString& brain_id);
    void navigate_to_settings();
    void navigate_to_history(const QString& brain_id, const QString& session_id);
    void pop_out_requested();
    // Whether a recording runs, each time that changes: at its start, at its
    // stop, and when its audio thread ended by itself.
    void recording_changed(bool recording);

private:
    // Brains and sessions.
    void _on_brain_changed(int index);
    void _start_new_session();
    void _load_session_feed();

    // The page's widgets, top to bottom.
    void _setup_ui();
    QHBoxLayout* _build_header();
    QWidget* _build_transcript_area();
    QWidget* _build_questions_area();
    QHBoxLayout* _build_input_area();
    void _edit_current_brain();
    void _show_history();
    void _show_audit();

    // Asking.
    void load_questions(const std::string& brain_id);
    void _on_question_clicked(const Question& question);
    void _set_active_question(const std::optional<std::string>& question_id);
    void _send_freeform();
    void _do_execute_query(const std::string& query_text, QueryType query_type,
                           const std::optional<std::string>& question_id = std::nullopt);
    void _on_thread_finished(const std::string& thread_id);

    // Recording, export and rating.
    void _show_recording_controls(bool recording);
    void _on_audio_thread_ended(int recording_number);
    void _announce_recording(bool recording);
    void _add_export_item(const std::string& session_id);
    void _maybe_show_feedback(const std::string& session_id);
    void _show_listening_line(const TranscriptEntry& entry);
    void _on_audio_status(int recording_number, const QString& status);

    AppServices& app;
    std::optional<Brain> _active_brain;
    // The current session; while recording, the very record the audio service holds.
    std::shared_ptr<Session> _session;
    database::SessionRepository _session_repo;
    database::UserSettingsRepository _settings_repo;
    database::ChatFeedItemRepository _feed_repo;
    ConversationContextCache _conversation_cache;
    // The question threads until each has finished; deleted after that.
    std::map<std::string, std::unique_ptr<QueryExecutionThread>> _active_threads;
    // Each running question's stored answer row, until its question completes or fails.
    std::map<std::string, std::string> _answer_feed_ids;
    // The answer text each running question has shown so far, every model
    // round's, joined as the feed joins it: what its answer row stores.
    std::map<std::string, std::string> _shown_answers;
    std::vector<LiveQuestionRow*> _question_rows;
    std::optional<std::string> _active_question_id;
    // The final lines since the latest recording started, and its newest partial line.
    TranscriptLines _final_transcripts;
    std::optional<TranscriptEntry> _partial_entry;
    // What the current recording cannot do (a source it cannot capture, a
    // stream it cannot recognise), shown in the listening bar until a line is heard.
    QStringList _recording_problems;
    // Counts the recordings started, so that the end of an older audio
    // thread is told from the current one's.
    int _recording_number = 0;
    // What recording_changed last announced.
    bool _announced_recording = false;

    ChatFeedWidget* _chat_feed = nullptr;
    QPushButton* _pop_out_btn = nullptr;
    QComboBox* _brain_combo = nullptr;
    std::unique_ptr<AuditWindow> _audit_window;  // the details window opened last, kept until the next one
    QWidget* _transcript_container = nullptr;
    QPushButton* _record_btn = nullptr;
    QWidget* _listening_bar = nullptr;
    QLabel* _recording_dot = nullptr;
    QGraphicsOpacityEffect* _dot_opacity = nullptr;
    QPropertyAnimation* _dot_anim = nullptr;
    QLabel* _listening_text = nullptr;
    QPushButton* _stop_btn = nullptr;
    QScrollArea* _questions_scroll = nullptr;
    QWidget* _questions_widget = nullptr;
    QVBoxLayout* _questions_layout = nullptr;
    QLineEdit* _input = nullptr;
    QPushButton* _send_btn = nullptr;
};

}  // namespace quillora
