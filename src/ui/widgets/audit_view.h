#pragma once

#include "ui/widgets/audit_trail.h"

#include <QTimer>
#include <QWidget>

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace quillora::database {
class Database;
}

// The "Session Details" window: one session's stored feed rows and, per
// question, its audit card, merged into one timeline by time; a button
// copies the whole session, read afresh, to the clipboard as plain text.
//
// The timeline is a snapshot of the store at opening. A long session has
// thousands of rows, so the window builds the first screenful at once and
// the rest in small batches from the event loop: it opens at once and stays
// responsive while the rest of the timeline fills in below. Each batch is a
// block of rows, so a new batch lays out only its own rows and the timeline
// reads the other blocks' cached sizes.
namespace quillora {

class AuditWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr int WIDTH = 600;
    static constexpr int HEIGHT = 700;
    // Rows built by the constructor, more than one screen holds.
    static constexpr std::size_t FIRST_ROWS = 40;
    // Rows built per turn of the event loop after that.
    static constexpr std::size_t ROWS_PER_BATCH = 20;

    // Reads the session and starts its timeline; the caller shows the
    // window. A top-level window whatever `parent` is. Rows the store holds
    // in any form never keep it from opening.
    AuditWindow(const std::string& session_id, database::Database& db, QWidget* parent = nullptr);

    // The rows of the timeline built so far, top to bottom.
    std::vector<QWidget*> timeline_rows() const;
    // Whether every row of the snapshot is built.
    bool is_timeline_complete() const { return _next_event == _events.size(); }
    QPushButton* copy_button() const { return _copy_btn; }
    QPushButton* close_button() const { return _close_btn; }

private:
    // One row of the timeline before it is built: a stored feed row or one
    // question's audit trail, placed by its creation time.
    struct TimelineEvent {
        Timestamp timestamp;
        std::variant<const ChatFeedItem*, const InteractionAudit*> record;
    };

    void _setup_ui();
    void _load_session(const std::string& session_id);
    void _build_rows(std::size_t count);
    void _copy_session();
    void _add_item(QWidget* widget);

    const std::string _session_id;
    database::Database& _db;
    // The snapshot read at opening, kept until its last row is built.
    SessionAudit _audit;
    std::vector<TimelineEvent> _events;  // in timeline order, pointing into _audit
    std::size_t _next_event = 0;         // the first event without its row
    QTimer _batch_timer;
    QPushButton* _copy_btn = nullptr;
    QPushButton* _close_btn = nullptr;
    QScrollArea* _scroll = nullptr;
    QWidget* _container = nullptr;
    // Blocks of rows (one per batch), a note where there is one, then one trailing stretch.
    QVBoxLayout* _timeline = nullptr;
};

}  // namespace quillora
