#pragma once

#include "models/records.h"

#include <QFrame>

class QLabel;
class QMouseEvent;

namespace quillora {

// One preset question of the active brain on the live page: a marker and
// the question's text. A left press asks it; the row of the question asked
// last is marked with "▶" on the hover background.
class LiveQuestionRow : public QFrame {
    Q_OBJECT
public:
    static constexpr const char* ACTIVE_MARKER = "▶";

    explicit LiveQuestionRow(Question question, QWidget* parent = nullptr);

    void set_active(bool active);
    bool is_active() const { return _active; }
    QLabel* indicator() const { return _indicator; }
    QLabel* text_label() const { return _text_label; }

    const Question question;

signals:
    void clicked(const quillora::Question& question);

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    bool _active = false;
    QLabel* _indicator;
    QLabel* _text_label;
};

}  // namespace quillora
