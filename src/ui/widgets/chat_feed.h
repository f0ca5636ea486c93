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
class QVBoxLayout;

namespace quillora {

// The scrolling feed of a session: transcript blocks, questions, question
// groups (one per question thread, found by the thread's id) and the rating
// and export rows, oldest at the top. It keeps the newest row in view unless
// the user has scrolled more than FOLLOW_THRESHOLD_PX above the bottom. The
// feed only shows; it stores nothing.
//
// Operations keyed by a thread id that has no group (never added, or
// forgotten by clear_feed while its thread still ran) do nothing.
class ChatFeedWidget : public QWidget {
    Q_OBJECT
public:
    static constexpr int FOLLOW_THRESHOLD_PX = 20;
    static constexpr int ITEM_SPACING = 6;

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

    // The caller connects the rows' signals.
    FeedbackItem* add_feedback_item();
    ExportItem* add_export_item();

    // Removes every row (deleted when control returns to the event loop) and
    // forgets every group.
    void clear_feed();
    // clear_feed, then the stored rows of a session, in position order:
    // transcript rows as transcript blocks, a question row followed by its
    // answer row as one completed group (keyed by the answer's thread id, or
    // its row id without one), any other question as a lone question, an
    // answer without its question as a group without question. Status rows
    // are skipped. Stored answers get no links to cited files.
    void load_from_items(const std::vector<ChatFeedItem>& items);

    // The rows, top to bottom.
    std::vector<QWidget*> items() const;
    // The group now registered under `thread_id`, or null.
    QueryGroup* query_group(const std::string& thread_id) const;
    bool user_scrolled_up() const { return _user_scrolled_up; }
    QScrollArea* scroll_area() const { return _scroll; }

private:
    class RowBlock;

    void _insert_item(QWidget* widget);
    void _auto_scroll();
    void _on_range_changed(int min_val, int max_val);
    void _on_scroll(int value);
    RowBlock* block_with_room();

    bool _user_scrolled_up = false;
    std::unordered_map<std::string, QPointer<QueryGroup>> _query_groups;  // not owned
    QScrollArea* _scroll;
    QWidget* _container;
    // Blocks of consecutive rows, top to bottom, then one stretch that keeps
    // them packed at the top. Rows are laid out per block, so adding a row
    // relays out only the last block and reads the others' cached sizes.
    QVBoxLayout* _layout;
};

}  // namespace quillora
