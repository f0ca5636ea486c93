#include "ui/widgets/session_history_view.h"

#include "audio/capture/storage.h"
#include "services/sessions/export_service.h"
#include "services/sessions/whisper_service.h"
#include "ui/dialogs.h"
#include "ui/icons.h"
#include "ui/styles/history_style.h"
#include "ui/styles/styles.h"
#include "ui/threads/whisper_thread.h"
#include "ui/widgets/chat_feed.h"
#include "ui/widgets/plain_text_box.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <map>

namespace quillora {

namespace styles = ui::styles;

namespace {

const QColor ICON_COLOR(0x88, 0x88, 0x88);
constexpr const char* TRANSCRIBE_TEXT = "Transcribe";
constexpr const char* TRANSCRIBING_TEXT = "Transcribing...";
constexpr const char* TRANSCRIBE_TOOLTIP = "Transcribe session";
constexpr const char* EMPTY_TEXT = "No past sessions yet";
constexpr const char* EXPORT_CAPTION = "Export Session";
constexpr const char* EXPORT_FILTER = "Markdown Files (*.md)";

QPushButton* icon_button(const char* icon_name, const char* tooltip, QWidget* parent) {
    QPushButton* button = ui::icons::icon_button(icon_name, ICON_COLOR, parent);
    if (tooltip) button->setToolTip(QString::fromUtf8(tooltip));
    return button;
}

}  // namespace

// ---- SessionCard

SessionCard::SessionCard(Session session, std::int64_t qa_count, QWidget* parent)
    : QFrame(parent), session(std::move(session)) {
    setObjectName(QStringLiteral("sessionCard"));
    setCursor(Qt::PointingHandCursor);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(10, 8, 10, 8);
    layout->setSpacing(8);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(make_plain_label(date_text(this->session.created_at), this, "sessionDate"));
    texts->addWidget(make_plain_label(count_text(qa_count), this, "sessionCount"));
    layout->addLayout(texts, 1);
}

QString SessionCard::date_text(const std::optional<Timestamp>& created_at) {
    if (!created_at) return QString();
    return QString::fromStdString(format_utc_english(*created_at, SESSION_DATE_FORMAT));
}

QString SessionCard::count_text(std::int64_t qa_count) {
    return QString::number(qa_count) + (qa_count == 1 ? QStringLiteral(" question") : QStringLiteral(" questions"));
}

void SessionCard::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) emit clicked(session);
    QFrame::mousePressEvent(event);
}

// ---- SessionHistoryView

SessionHistoryView::SessionHistoryView(database::Database& db, WhisperTranscriptionService& whisper_service,
                                       QWidget* parent)
    : QWidget(parent),
      _db(db),
      _whisper_service(whisper_service),
      _session_repo(db),
      _feed_repo(db),
      _transcript_repo(db) {
    setStyleSheet(styles::history_style());
    _setup_ui();
}

// A running transcription is a child: its thread's destructor waits for it.
SessionHistoryView::~SessionHistoryView() = default;

void SessionHistoryView::_setup_ui() {
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(12);
    layout->setContentsMargins(16, 12, 16, 12);

    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    _back_btn = icon_button("mdi.arrow-left", nullptr, this);
    header->addWidget(_back_btn);
    header->addWidget(make_plain_label(QStringLiteral("Session History"), this, "historyTitle"), 1);
    _transcribe_btn = new QPushButton(QString::fromUtf8(TRANSCRIBE_TEXT), this);
    _transcribe_btn->setObjectName(QStringLiteral("transcribeBtn"));
    _transcribe_btn->setFixedHeight(22);
    _transcribe_btn->setCursor(Qt::PointingHandCursor);
    _transcribe_btn->setToolTip(QString::fromUtf8(TRANSCRIBE_TOOLTIP));
    header->addWidget(_transcribe_btn);
    _export_btn = icon_button("mdi.download", "Export session", this);
    header->addWidget(_export_btn);
    _delete_btn = icon_button("mdi.delete-outline", "Delete session", this);
    header->addWidget(_delete_btn);
    layout->addLayout(header);
    set_detail_buttons_visible(false);

    _status = make_plain_label(QString(), this, "historyStatus");
    _status->setWordWrap(true);
    _status->hide();
    layout->addWidget(_status);

    _list_scroll = new QScrollArea(this);
    _list_scroll->setWidgetResizable(true);
    _list_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _list_widget = new QWidget;
    _list_layout = new QVBoxLayout(_list_widget);
    _list_layout->setContentsMargins(0, 0, 0, 0);
    _list_layout->setSpacing(4);
    _list_layout->addStretch();
    _list_scroll->setWidget(_list_widget);
    layout->addWidget(_list_scroll);

    _feed = new ChatFeedWidget(this);
    _feed->hide();
    layout->addWidget(_feed, 1);

    connect(_back_btn, &QPushButton::clicked, this, &SessionHistoryView::_handle_back);
    connect(_transcribe_btn, &QPushButton::clicked, this, &SessionHistoryView::_on_transcribe_clicked);
    connect(_export_btn, &QPushButton::clicked, this, &SessionHistoryView::_export_transcript);
    connect(_delete_btn, &QPushButton::clicked, this, &SessionHistoryView::_delete_session);
}

void SessionHistoryView::load_brain(const QString& brain_id, const std::optional<QString>& exclude_session_id) {
    _current_brain_id = brain_id.toStdString();
    _current_session_id.reset();
    _current_session.reset();
    _exclude_session_id =
        exclude_session_id ? std::optional(exclude_session_id->toStdString()) : std::optional<std::string>();
    _in_feed_view = false;
    _feed->hide();
    _list_scroll->show();
    set_detail_buttons_visible(false);
    show_status(QString());
    _refresh_list();
}

std::vector<SessionCard*> SessionHistoryView::cards() const {
    std::vector<SessionCard*> shown;
    for (int i = 0; i < _list_layout->count(); ++i) {
        if (auto* card = qobject_cast<SessionCard*>(_list_layout->itemAt(i)->widget())) shown.push_back(card);
    }
    return shown;
}

void SessionHistoryView::_handle_back() {
    if (_in_feed_view) {
        _show_list();
        return;
    }
    emit navigate_back();
}

void SessionHistoryView::_show_list() {
    _in_feed_view = false;
    _feed->hide();
    _list_scroll->show();
    set_detail_buttons_visible(false);
    _current_session_id.reset();
    _current_session.reset();
}

void SessionHistoryView::_refresh_list() {
    // Old rows leave at once (hidden, out of the layout) and are destroyed
    // by the event loop.
    while (_list_layout->count() > 1) {
        QLayoutItem* item = _list_layout->takeAt(0);
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }

    // The filters come before the limit: the brain's newest sessions that
    // hold a feed, whatever number of idle sessions (one per start of the
    // program) came after them.
    const std::vector<Session> sessions =
        _session_repo.get_recent_with_feed_for_brain(_current_brain_id, _exclude_session_id, LIST_LIMIT);
    std::vector<std::string> ids;
    ids.reserve(sessions.size());
    for (const Session& session : sessions) ids.push_back(session.id);
    const std::map<std::string, std::int64_t> question_counts = _feed_repo.get_question_counts(ids);

    int shown = 0;
    for (const Session& session : sessions) {
        const auto count = question_counts.find(session.id);
        auto* card = new SessionCard(session, count == question_counts.end() ? 0 : count->second, _list_widget);
        connect(card, &SessionCard::clicked, this, &SessionHistoryView::_on_session_clicked);
        _list_layout->insertWidget(_list_layout->count() - 1, card);
        ++shown;
    }
    if (shown == 0) {
        QLabel* empty = make_plain_label(QString::fromUtf8(EMPTY_TEXT), nullptr, "historyEmpty");
        empty->setAlignment(Qt::AlignCenter);
        _list_layout->insertWidget(0, empty);
    }
}

void SessionHistoryView::_on_session_clicked(const Session& session) {
    _current_session_id = session.id;
    _current_session = session;
    const std::vector<ChatFeedItem> items = _feed_repo.get_by_session(session.id);
    _list_scroll->hide();
    _feed->show();
    set_detail_buttons_visible(true);
    _feed->load_from_items(items);
    _in_feed_view = true;
}

void SessionHistoryView::_delete_session() {
    if (!_current_session_id) return;
    _session_repo.delete_(*_current_session_id);
    _show_list();
    _refresh_list();
}

void SessionHistoryView::_export_transcript() {
    if (!_current_session_id) return;
    const std::string markdown = build_export_markdown(*_current_session_id, _db);
    const QString path =
        ui::dialogs::get_save_file_name(this, QString::fromUtf8(EXPORT_CAPTION),
                                        QString::fromUtf8(SESSION_EXPORT_FILE_NAME), QString::fromUtf8(EXPORT_FILTER));
    if (path.isEmpty()) return;
    try {
        write_export(path.toStdString(), markdown);
    } catch (const ExportError& error) {
        // A full disk or a folder that may not be written: the user's to
        // mend, and nothing was replaced.
        ui::dialogs::warning(this, QStringLiteral("Export Failed"), QString::fromStdString(error.what()));
    }
}

void SessionHistoryView::_on_transcribe_clicked() {
    if (_whisper_thread || !_current_session_id) return;
    const std::optional<Session> session = _session_repo.get(*_current_session_id);
    if (!session || !can_transcribe(*session)) return;
    const audio::AudioStorage storage(session->id);
    auto* thread = new WhisperTranscriptionThread(_whisper_service, session->id, storage.get_mic_path(),
                                                  storage.get_system_path(), *session->created_at);
    thread->setParent(this);
    _whisper_thread = thread;
    _transcribe_btn->setText(QString::fromUtf8(TRANSCRIBING_TEXT));
    _transcribe_btn->setEnabled(false);
    show_status(QString());
    connect(thread, &WhisperTranscriptionThread::transcript_ready, this, &SessionHistoryView::_on_whisper_complete);
    connect(thread, &WhisperTranscriptionThread::transcription_failed, this, &SessionHistoryView::_on_whisper_failed);
    connect(thread, &QThread::finished, this, &SessionHistoryView::_on_whisper_finished);
    thread->start();
}

void SessionHistoryView::_on_whisper_complete(const SessionTranscription& transcription) {
    // The lines are stored first, under the session they were heard for;
    // only then do the recordings' positions move, so a failure in between
    // sends the same audio again next time instead of losing its lines.
    for (const TranscriptEntry& entry : transcription.entries) _transcript_repo.create_unless_stored(entry);
    _whisper_service.commit_positions(transcription);
}

void SessionHistoryView::_on_whisper_failed(const QString& message) {
    show_status(QStringLiteral("Transcription failed: ") + message);
}

void SessionHistoryView::_on_whisper_finished() {
    _transcribe_btn->setText(QString::fromUtf8(TRANSCRIBE_TEXT));
    _transcribe_btn->setEnabled(true);
    if (_whisper_thread) _whisper_thread->deleteLater();
    _whisper_thread = nullptr;
}

void SessionHistoryView::set_detail_buttons_visible(bool visible) {
    // A session stored without a creation time has no origin for the
    // lines' times: it cannot be transcribed again.
    _transcribe_btn->setVisible(visible && _current_session && can_transcribe(*_current_session));
    _export_btn->setVisible(visible);
    _delete_btn->setVisible(visible);
}

void SessionHistoryView::show_status(const QString& text) {
    _status->setText(text);
    _status->setVisible(!text.isEmpty());
}

}  // namespace quillora
