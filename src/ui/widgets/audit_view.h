#pragma once

#include "ui/threads/audit_threads.h"

#include <QTimer>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

class QPushButton;
class QScrollArea;

namespace quillora::database {
class Database;
}

// The "Session Details" window: one session's stored feed rows and, per
// question, its audit card, merged into one timeline by time; a button
// copies the whole session, read afresh, to the clipboard as plain text.
//
// The timeline is a snapshot of the store at opening. A day-long session
// holds thousands of rows and questions whose records hold the transcript of
// their moment, so the window reads nothing itself: it shows at once, a
// worker thread reads the session in timeline order and hands the rows over
// in batches, and the window builds them a short slice of time per turn of
// the event loop, each slice a block of rows. Blocks out of view stay hidden
// and unmeasured, so neither a layout nor a paint walks their rows; they are
// measured and shown as the view comes near them, and the view keeps its
// place when blocks above it find their heights. The copy text is read and
// written on a worker thread too.
namespace quillora {

class TimelineLayout;

class AuditWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr int WIDTH = 600;
    static constexpr int HEIGHT = 700;
    // The longest the window builds rows in one turn of the event loop.
    static constexpr std::chrono::milliseconds BUILD_SLICE{8};

    // Starts reading the session; the caller shows the window. A top-level
    // window whatever `parent` is. Rows the store holds in any form never
    // keep it from opening.
    AuditWindow(const std::string& session_id, database::Database& db, QWidget* parent = nullptr);
    // Threads still reading are asked to stop and left to end by themselves.
    ~AuditWindow() override;

    // The rows of the timeline built so far, top to bottom.
    std::vector<QWidget*> timeline_rows() const;
    // Whether every row of the snapshot is read and built.
    bool is_timeline_complete() const { return _timeline_read && _unbuilt.empty(); }
    // Whether a copy is being read and written (the clipboard is set when it ends).
    bool is_copying() const { return !_copy_threads.empty(); }
    QPushButton* copy_button() const { return _copy_btn; }
    QPushButton* close_button() const { return _close_btn; }

private:
    void _setup_ui();
    void _load_session(const std::string& session_id);
    void _on_rows_read(const AuditRows& rows);
    void _on_timeline_read(bool incomplete);
    void _build_rows();
    void _finish_timeline();
    void _copy_session();
    void _add_item(QWidget* widget);
    void _on_scrolled(int value);
    void _on_height_changed();
    void _show_blocks_in_view();

    const std::string _session_id;
    database::Database& _db;
    std::unique_ptr<AuditTimelineThread> _reader;  // until it has finished
    // Batches handed over and not wholly built yet, in timeline order, and
    // the first unbuilt row of the first of them.
    std::deque<AuditRows> _unbuilt;
    std::size_t _next_row = 0;
    bool _timeline_read = false;
    bool _incomplete = false;  // a damaged stored value kept some rows from being read
    std::size_t _rows_built = 0;
    QTimer _build_timer;
    // Copies in flight, oldest first; a later click's text wins.
    std::vector<std::unique_ptr<AuditCopyThread>> _copy_threads;
    std::uint64_t _copies_started = 0;
    std::uint64_t _copy_shown = 0;  // the click whose text the clipboard holds
    QPushButton* _copy_btn = nullptr;
    QPushButton* _close_btn = nullptr;
    QScrollArea* _scroll = nullptr;
    QWidget* _container = nullptr;
    // Blocks of rows (one per slice of building) and a note where there is one.
    TimelineLayout* _timeline = nullptr;
    // The item at the top of the view and how far into it the view starts:
    // kept in place when items above it change their height.
    int _anchor = -1;
    int _anchor_offset = 0;
};

}  // namespace quillora
