#pragma once

#include "models/audit_records.h"
#include "models/enums.h"

#include <QFrame>
#include <QPointer>
#include <QString>

#include <vector>

class QBoxLayout;
class QLabel;
class QVBoxLayout;

// The rows of the chat feed that show a session's transcript and questions:
// transcript blocks, questions, status lines and the question group that
// keeps one question's rows together. Outside text (the recogniser's lines,
// the user's question, status texts) is shown as typed.
namespace quillora {

class AnswerItem;
class ToolCallItem;

// Lays a fixed-width bullet "•", named `bullet_name` for its colour in the
// feed's sheet, and then `content`, which takes the remaining width, into
// `row` (spacing 6). Most feed rows are built on this.
void add_bullet_row(QBoxLayout* row, const char* bullet_name, QWidget* content);

// One shown line of a transcript block.
struct TranscriptLine {
    SpeakerType speaker = SpeakerType::OTHER;
    QString content;
    bool operator==(const TranscriptLine&) const = default;
};

// The lines a transcript text shows, in order. The text is trimmed and split
// at line feeds; blank pieces are dropped. A piece that starts with "You:"
// is the user's, any other the other party's. Its content is what follows
// its first colon, trimmed; a piece without a colon is shown whole.
std::vector<TranscriptLine> parse_transcript_lines(const QString& text);

// A block of transcript lines, each a bullet in the speaker's colour and
// "<b>You</b>" or "<b>Other</b>" followed by the line's content.
class TranscriptItem : public QFrame {
    Q_OBJECT
public:
    explicit TranscriptItem(const QString& text = {}, QWidget* parent = nullptr);

    // The line labels, top to bottom.
    std::vector<QLabel*> line_labels() const;
};
using TranscriptDividerItem = TranscriptItem;

// The height a TranscriptItem of a text takes at a width, told without making
// one: each line is laid out on a label of its speaker's look, made once under
// `parent` and never shown, so that it takes the style sheets the rows take
// there, and the lines are stacked as the item stacks them. Exact for lines
// whose longest word fits the width, as a feed's lines do.
class TranscriptHeights {
public:
    explicit TranscriptHeights(QWidget* parent);
    int height_for_width(const QString& text, int width) const;

private:
    struct Look {
        QLabel* bullet;
        QLabel* line;
    };
    const Look& look_of(SpeakerType speaker) const { return speaker == SpeakerType::USER ? _you : _other; }

    Look _you;
    Look _other;
};

// One question, on the question background.
class QuestionItem : public QFrame {
    Q_OBJECT
public:
    explicit QuestionItem(const QString& text, QWidget* parent = nullptr);

    QLabel* text_label() const { return _text_label; }

private:
    QLabel* _text_label;
};

// The status line of a question group: one italic line, never wrapped.
class StatusItem : public QFrame {
    Q_OBJECT
public:
    explicit StatusItem(const QString& text = {}, QWidget* parent = nullptr);

    void setText(const QString& text);
    QString text() const;

private:
    QLabel* _text_label;
};

// Everything one question thread shows: its question (when it has one), its
// tool-call cards and status line in the order they came, and its answer
// last. Cards and status lines always go directly before the answer.
class QueryGroup : public QFrame {
    Q_OBJECT
public:
    explicit QueryGroup(QWidget* parent = nullptr);

    QuestionItem* add_question(const QString& text);
    // Called once, after the question.
    AnswerItem* add_answer();
    // Sets the status line's text, creating the line when there is none.
    void update_status(const QString& text);
    // Schedules the status line's deletion; nothing when there is none.
    void remove_status();
    ToolCallItem* add_tool_call(const ToolCallDetail& detail);

    StatusItem* status_item() const { return _status_item; }
    AnswerItem* answer_item() const { return _answer_item; }
    // The group's rows, top to bottom.
    std::vector<QWidget*> rows() const;

private:
    void insert_before_answer(QWidget* row);

    QVBoxLayout* _layout;
    QPointer<StatusItem> _status_item;  // the current status line, none after remove_status
    AnswerItem* _answer_item = nullptr;
};

}  // namespace quillora
