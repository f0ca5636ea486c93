#pragma once

#include "models/audit_records.h"
#include "models/records.h"
#include "ui/widgets/answer_item.h"
#include "ui/widgets/feed_rows.h"
#include "ui/widgets/rating_and_export_rows.h"
#include "ui/widgets/tool_call_item.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <string>
#include <unordered_map>
#include <vector>

class QScrollArea;
class QTimer;
class QVBoxLayout;

namespace quillora {

// The scrolling feed of a session: transcript blocks, questions, question
// groups (one per question thread, found by the thread's id) and the rating
// and export rows, oldest at the top. It keeps the newest row in view unless
// the user has scrolled more than FOLLOW_THRESHOLD_PX above the bottom. The
// feed only shows; it stores nothing.
//
// A stored session is built newest first: load_from_items builds the rows
// of the first screen (the bottom of the session) before it returns, and the
// older rows above them in slices of LOAD_SLICE_MS, one per turn of the
// event loop, so a long session neither delays its first screen nor
// freezes the program. Rows added meanwhile go below the stored ones, as
// always at the bottom; a user who scrolls up during the load keeps the rows
// in view while older ones arrive above them.
//
// Operations keyed by a thread id that has no group (never added, or
// forgotten by clear_feed while its thread still ran) do nothing.
class ChatFeedWidget : public QWidget {
    Q_OBJECT
public:
    static constexpr int FOLLOW_THRESHOLD_PX = 20;
    static constexpr int ITEM_SPACING = 6;
    // The time a slice spends building a stored session's older rows; laying
    // them out and painting the view take about as long again.
    static constexpr int LOAD_SLICE_MS = 15;

    explicit ChatFeedWidget(QWidget* parent = nullptr);

    TranscriptItem* add_transcript(const QString& text = {});
    TranscriptItem* add_transcript_divider(const QString& text = {});
    // A question outside any group.
    QuestionItem* add_question(const QString& text);
    // A group without question under `thread_id`; returns its answer.
    AnswerItem* add_answer(const std::string& thread_id);
    // A group holding the question (none when the text is empty) and an empty
    // answer, registered under `thread_id`. A group already under that id
    // stays in the feed, out of reach of the thread-keyed operations.
    QueryGroup* add_query_group(const std::string& thread_id, const QString& question_text);

    void append_answer_delta(const std::string& thread_id, const QString& delta);
    void set_answer_complete(const std::string& thread_id, const std::vector<FileReference>& file_refs = {});
    void update_status(const std::string& thread_id, const QString& text);
    void remove_status(const std::string& thread_id);
    // The new card, or null when the thread has no group.
    ToolCallItem* add_tool_call(const std::string& thread_id, const ToolCallDetail& detail);

    // A status line of its own, outside any group: what the page has to say
    // about the session itself, such as an export that failed.
    StatusItem* add_status(const QString& text);

    // The caller connects the rows' signals.
    FeedbackItem* add_feedback_item();
    ExportItem* add_export_item();

    // Removes every row (hidden at once, deleted when control returns to the
    // event loop, a long feed's over the next few turns) and forgets every
    // group. The rows of a stored session not yet built are dropped.
    void clear_feed();
    // clear_feed, then the stored rows of a session, in position order:
    // transcript rows as transcript blocks, a question row followed by its
    // answer row as one completed group (keyed by the answer's thread id, or
    // its row id without one), any other question as a lone question, an
    // answer without its question as a group without question. Status rows
    // are skipped. Stored answers get no links to cited files. The rows that
    // fill the view are there on return, the older ones follow (see above);
    // a stored group not yet built is out of reach of the thread-keyed
    // operations, and a group added meanwhile under the same id keeps them.
    void load_from_items(const std::vector<ChatFeedItem>& items);
    // Whether older rows of a stored session are still to be built.
    bool loading() const { return !_unbuilt.empty(); }

    // The rows, top to bottom.
    std::vector<QWidget*> items() const;
    // The group now registered under `thread_id`, or null.
    QueryGroup* query_group(const std::string& thread_id) const;
    bool user_scrolled_up() const { return _user_scrolled_up; }
    QScrollArea* scroll_area() const { return _scroll; }

private:
    class RowBlock;
    // A row of a stored session, ready to be built.
    struct StoredRow {
        enum class Kind { TRANSCRIPT, LONE_QUESTION, GROUP };
        Kind kind = Kind::TRANSCRIPT;
        std::string text;      // a transcript's text, a question's, an answer's source
        std::string question;  // a group's question, none when empty
        std::string key;       // a group's thread id
    };

    void _insert_item(QWidget* widget);
    // Builds unbuilt rows, newest first, into one block above the others,
    // until the block is full, `fill_px` pixels of rows are built (when
    // positive), or `budget_ms` has passed; returns the block's height.
    int _build_older_rows(int fill_px, int budget_ms);
    // One turn's share of the work left: deleting the rows of a cleared feed,
    // then building older rows of a stored session.
    void _run_slice();
    void _delete_discarded_blocks(int budget_ms);
    QWidget* _build_stored_row(const StoredRow& row);
    QueryGroup* _build_group(const QString& question_text);
    // The height the first screen of a stored session fills.
    int _first_screen_height();
    void _remember_rows_in_view();
    // The row at the height `y` of the feed's content, or the next below.
    QWidget* _row_at(int y) const;
    void _keep_rows_in_view();
    static std::vector<StoredRow> _rows_to_build(const std::vector<ChatFeedItem>& items);
    void _auto_scroll();
    void _on_range_changed(int min_val, int max_val);
    void _on_scroll(int value);
    RowBlock* block_with_room();

    bool _user_scrolled_up = false;
    // While the user is scrolled up during a load, the row at the top of the
    // view and how far the view's top stands below the row's top: rows built
    // above it, and their answers fitting their heights, would push it down.
    QPointer<QWidget> _row_in_view;
    int _row_in_view_offset = 0;
    // True while the feed itself moves the view to keep that row in place.
    bool _keeping_rows_in_view = false;
    std::vector<StoredRow> _unbuilt;  // oldest first; built from the back
    // Hidden blocks of a cleared feed, deleted a few per turn: thousands of
    // rows deleted at once would hold the event loop for a quarter second.
    std::vector<QPointer<QWidget>> _discarded;
    QTimer* _slice_timer;
    std::unordered_map<std::string, QPointer<QueryGroup>> _query_groups;  // not owned
    QScrollArea* _scroll;
    QWidget* _container;
    // Blocks of consecutive rows, top to bottom, then one stretch that keeps
    // them packed at the top. Rows are laid out per block, so adding a row
    // relays out only the last block and reads the others' cached sizes.
    QVBoxLayout* _layout;
};

}  // namespace quillora
