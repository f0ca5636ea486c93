#include "ui/widgets/live_question_row.h"

#include "ui/styles/sheet.h"
#include "ui/styles/styles.h"
#include "ui/widgets/plain_text_box.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>

namespace quillora {

namespace styles = ui::styles;

LiveQuestionRow::LiveQuestionRow(Question question_, QWidget* parent)
    : QFrame(parent),
      question(std::move(question_)),
      _indicator(new QLabel),
      _text_label(make_plain_label(QString::fromStdString(question.text))) {
    setObjectName(QStringLiteral("questionRow"));
    setCursor(Qt::PointingHandCursor);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(10, 8, 10, 8);
    layout->setSpacing(8);

    _indicator->setFixedWidth(12);
    _indicator->setStyleSheet(styles::text_colour(styles::TEXT_SECONDARY));
    layout->addWidget(_indicator);

    // A stored question is the user's own text: shown as typed.
    _text_label->setStyleSheet(QStringLiteral("color: #d0d0d0;"));
    _text_label->setWordWrap(true);
    _text_label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    layout->addWidget(_text_label, 1);
}

void LiveQuestionRow::set_active(bool active) {
    _active = active;
    if (active) {
        _indicator->setText(QString::fromUtf8(ACTIVE_MARKER));
        _indicator->setStyleSheet(styles::text_colour(styles::ACCENT));
        setStyleSheet(QStringLiteral("QFrame#questionRow { background-color: ") + styles::BG_CARD_HOVER +
                      QStringLiteral("; border-radius: 6px; }"));
    } else {
        _indicator->clear();
        _indicator->setStyleSheet(styles::text_colour(styles::TEXT_SECONDARY));
        // The page's shared sheet styles an unmarked row by its object name.
        setStyleSheet(QString());
    }
}

void LiveQuestionRow::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) emit clicked(question);
    QFrame::mousePressEvent(event);
}

}  // namespace quillora
