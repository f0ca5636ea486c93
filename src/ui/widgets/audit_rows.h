#pragma once

#include "models/audit_records.h"
#include "models/records.h"

#include <QFrame>
#include <QString>

#include <functional>

class QLabel;
class QMouseEvent;
class QVBoxLayout;

// The building blocks of the audit window's timeline: the coloured dot at
// the left of a row, the section that opens and closes under its header, the
// row of one stored feed item and the row of one execution step. All are
// read-only and show stored times as they are (UTC clock times). Every text
// that comes from the store is shown as plain text. Their widgets carry the
// object names of audit_style.h, whose sheet the audit window sets.
namespace quillora {

inline constexpr const char* DOT_GLYPH = "\u25CF";
inline constexpr const char* CLOSED_ARROW = "\u25B8";
inline constexpr const char* OPEN_ARROW = "\u25BE";

// A new parentless label "●" named `dot_name` (one of the audit_names
// dots, which give its colour), 12 px wide, aligned to the top; the layout
// it is added to gives it its owner.
QLabel* _make_dot(const char* dot_name);

// Word-wraps `label` and lets it narrow below its longest word: a word longer
// than the window is wide (a long link or file path) is cut off at the
// label's edge, rather than widening the whole timeline beyond its window
// and every other row with it. Returns the label.
QLabel* wrapped(QLabel* label);

// A titled block whose body opens and closes when its header is pressed with
// any mouse button. It starts closed. Its open state is the visibility of its
// body; it emits nothing.
class CollapsibleSection : public QFrame {
    Q_OBJECT
public:
    explicit CollapsibleSection(const QString& title, QWidget* parent = nullptr);

    // Adds `widget` under what the body holds; neither opens nor closes it.
    void set_content(QWidget* widget);
    // Content built only when the section first opens, so that a closed
    // section costs no widgets. The widget goes under what the body holds.
    void set_content_factory(std::function<QWidget*()> build);

    bool is_open() const;
    QString title() const;
    QString arrow_text() const;

private:
    class Header;

    void _toggle();

    Header* _header;
    QLabel* _arrow;
    QLabel* _title;
    QWidget* _body;
    QVBoxLayout* _body_layout;
    std::function<QWidget*()> _pending_content;  // built at the first opening
};

// The row of one stored feed item: a dot in the colour of its kind, then its
// content (questions, answers and transcript lines) above its time.
class AuditFeedItem : public QFrame {
    Q_OBJECT
public:
    explicit AuditFeedItem(const ChatFeedItem& item, QWidget* parent = nullptr);

    // The name of the dot of a feed item, which gives its colour.
    static const char* dot_name(const ChatFeedItem& item);
};

// The row of one execution step: a dot, the step's label and its status
// (duration, "in_progress" or "failed"), and for a file search its query and
// the files it found.
class AuditStepItem : public QFrame {
    Q_OBJECT
public:
    explicit AuditStepItem(const ExecutionStep& step, QWidget* parent = nullptr);

    static QString step_label(StepType type);
    // "2.4s" for a completed step, "failed", or the stored status text.
    static QString status_text(const ExecutionStep& step);
};

}  // namespace quillora
