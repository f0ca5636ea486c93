#pragma once

#include "models/audit_records.h"
#include "models/records.h"
#include "ui/widgets/answer_item.h"
#include "ui/widgets/feed_column.h"
#include "ui/widgets/feed_rows.h"
#include "ui/widgets/rating_and_export_rows.h"
#include "ui/widgets/tool_call_item.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class QMetaObject;
class QScrollArea;
class QTimer;

namespace quillora {

// The scrolling feed of a session: transcript blocks, questions, question
// groups (one per question thread, found by the thread's id) and the rating
// and export rows, oldest at the top. It keeps the newest row in view unless
// the user has scrolled more than FOLLOW_THRESHOLD_PX above the bottom. The
// feed only shows; it stores nothing.
//
// A session of a whole day has tens of thousands of rows, so the feed keeps
// every row as what it shows and gives a widget only to the rows in or near
// the view: they are made as they scroll in and dropped as they leave, and
// the others are kept as their heights, remembered for the last widths the
// feed had. The widgets of the groups asked in this feed and of the rating
// and export rows are kept for the feed's life, since a question still
// reports into its group and the page holds on to those rows' signals.
//
// The heights of rows never shown at the feed's width (a stored session just
// opened, every row after a change of width) are estimated first and then
// measured a slice per turn of the event loop, the rows nearest the view
// first, so neither opening a long session nor a new width holds the
// program. Meanwhile the row at the top of the view keeps its place, however
// the rows above it change.
//
// Where rows stand, the heights they measured and which rows have a widget
// are kept by the layout machinery of feed_column.h; the feed says what each
// row shows, and makes, measures and discards the rows' widgets.
//
// Operations keyed by a thread id that has no group (never added, or
// forgotten by clear_feed while its thread still ran) do nothing.
class ChatFeedWidget : public QWidget, private Column::Rows, private PlacedRows::Feed {
    Q_OBJECT
public:
    static constexpr int FOLLOW_THRESHOLD_PX = 20;
    static constexpr int ITEM_SPACING = 6;
    // The time a turn of the event loop spends measuring rows in the
    // background; laying out and painting the view take about as long again.
    static constexpr int MEASURE_SLICE_MS = 8;

    // What a row shows, whether or not it has a widget now.
    struct RowContent {
        const QMetaObject* type = nullptr;  // the class of the row's widget
        QString text;                       // a transcript's text, a lone question's, a status line's
        QString question;                   // a group's question, empty without one
        QString answer;                     // a group's answer source, rendered so far
        bool answer_complete = false;
        std::string key;  // the thread id a group was added under
    };

    explicit ChatFeedWidget(QWidget* parent = nullptr);
    ~ChatFeedWidget() override;

    // The new rows' widgets, valid while their row is in or near the view.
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
    // event loop, many widgets over the next few turns) and forgets every
    // group.
    void clear_feed();
    // clear_feed, then the stored rows of a session, in position order:
    // transcript rows as transcript blocks, a question row followed by its
    // answer row as one completed group (keyed by the answer's thread id, or
    // its row id without one), any other question as a lone question, an
    // answer without its question as a group without question. Status rows
    // are skipped. Stored answers get no links to cited files. Every row is
    // there on return, those that fill the view with their widgets.
    void load_from_items(const std::vector<ChatFeedItem>& items);
    // Whether rows still wait to be measured at the feed's width (see above).
    bool loading() const { return _placed.measuring(); }

    int row_count() const { return static_cast<int>(_rows.size()); }
    RowContent row_content(int row) const;
    // The row's widget; none while the row is out of view.
    QWidget* row_widget(int row) const;
    // The widgets the rows have now, top to bottom: the rows in or near the
    // view and those whose widget the feed keeps.
    std::vector<QWidget*> items() const;
    // The group now registered under `thread_id`, or null. A group out of
    // view gets its widget, which it then keeps.
    QueryGroup* query_group(const std::string& thread_id);
    bool user_scrolled_up() const { return _user_scrolled_up; }
    QScrollArea* scroll_area() const { return _scroll; }

protected:
    // Notes the rows whose widget asks to be laid out again: they are
    // measured anew when the feed next places its rows.
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    enum class Kind : std::uint8_t { TRANSCRIPT, QUESTION, STATUS, GROUP, FEEDBACK, EXPORT };
    // What a row shows; its widget and height are kept by _placed.
    struct Row {
        Kind kind = Kind::TRANSCRIPT;
        // What the widget is made from: a transcript's, lone question's or
        // status line's text; a stored group's answer source.
        QString text;
        QString question;  // a stored group's question
        std::string key;   // a group's thread id
    };
    // Where the view stands: at `offset` pixels below the top of `row`.
    struct Anchor {
        std::size_t row = 0;
        int offset = 0;
    };

    // What the rows' column asks of the feed.
    int content_height() const override;
    int content_width() const override;
    void place_rows() override;

    // What the placed rows ask of the feed.
    RowView view() const override;
    QWidget* make_widget(std::size_t row) override;
    MeasuredHeight measure_widget(QWidget& widget, int width, int room) override;
    std::optional<int> measure_without_widget(std::size_t row, int width) override;
    void discard_widget(QWidget* widget) override;

    // Adding rows.
    QWidget* _add_row(Row row, QWidget* widget, PlacedRows::Keep keep = PlacedRows::Keep::NEAR_VIEW);
    void _insert_item(QWidget* widget);
    QueryGroup* _build_group(const QString& question_text);
    static std::vector<Row> _rows_to_build(const std::vector<ChatFeedItem>& items);
    void _forget_row_of(QObject* deleted);
    void _index_groups();

    // Widgets for the rows near the view.
    void _place_rows();
    void _place_rows_once();
    void _discard(QWidget* widget);
    void _delete_discarded_widgets(int budget_ms);
    int _hold_room(QueryGroup& group, int width, int height, int room);

    // Heights.
    void _change_width(int width, const std::optional<Anchor>& anchor);
    // The height of a new row, from what it shows.
    static int _estimate(const Row& row);
    void _start_measuring();
    void _run_slice();
    void _measure_slice(int budget_ms);

    // The view.
    int _viewport_height() const;
    int _view_top() const;
    std::optional<Anchor> _anchor() const;
    void _keep(const std::optional<Anchor>& anchor);
    void _report_content_height();
    void _update_scroll_range();
    void _lay_out_ancestors();
    void _auto_scroll();
    void _on_range_changed(int min_val, int max_val);
    void _on_scroll(int value);

    bool _user_scrolled_up = false;
    std::vector<Row> _rows;
    PlacedRows _placed;         // the rows' heights, places and widgets
    int _reported_height = -1;  // the content height the scroll area last heard of
    std::unique_ptr<TranscriptHeights> _transcript_heights;
    // Thread id to the row of its group, the later group under a repeated id.
    std::unordered_map<std::string, std::size_t> _query_groups;
    // The view's place when the range it needs has not grown yet.
    std::optional<Anchor> _pending_anchor;
    // True while the feed itself moves the view to keep that place.
    bool _keeping_view = false;
    // Placing asked for while the rows were being placed.
    bool _place_again = false;
    bool _pass_queued = false;  // a pass is due for rows whose widgets laid themselves out again
    // Hidden widgets of dropped rows, deleted a few per turn: thousands of
    // rows deleted at once would hold the event loop for a quarter second.
    std::vector<QPointer<QWidget>> _discarded;
    QTimer* _slice_timer;
    QScrollArea* _scroll;
    QWidget* _container;  // carries the rows' widgets, each at its row's place
    Column* _layout;      // gives the container its height and places the widgets
};

}  // namespace quillora
