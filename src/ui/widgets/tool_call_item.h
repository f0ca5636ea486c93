#pragma once

#include "models/audit_records.h"

#include <QFrame>

class QMouseEvent;

namespace quillora {

// One tool call of a question's run (a file search, a file read): a card
// with a bullet and the call's summary, which a left click unfolds to show
// the call's detail lines and the next folds again.
class ToolCallItem : public QFrame {
    Q_OBJECT
public:
    explicit ToolCallItem(const ToolCallDetail& detail, QWidget* parent = nullptr);

    bool is_expanded() const { return _expanded; }
    QWidget* detail_widget() const { return _detail_widget; }

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    QWidget* _detail_widget;  // the detail lines, one label per pair
    bool _expanded = false;
};

}  // namespace quillora
