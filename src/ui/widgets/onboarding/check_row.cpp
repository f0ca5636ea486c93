#include "ui/widgets/onboarding/check_row.h"

#include "ui/icons.h"
#include "ui/styles.h"
#include "ui/typed_text.h"

#include <QColor>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillora {

namespace styles = ui::styles;

namespace {

constexpr int GLYPH_SIZE = 20;
constexpr int BUTTON_HEIGHT = 28;
constexpr int INPUT_WIDTH = 200;
constexpr int LINE_SPACING = 8;

// The row's buttons: accent green, flat, small bold text. "Save" declares no
// text colour and so takes the one of the page's push-button rule.
QString button_style(bool white_text) {
    return QStringLiteral("QPushButton { background-color: ") + styles::ACCENT +
           QStringLiteral("; border: none; border-radius: 6px; padding: 4px 12px; font-size: 12px; font-weight: 600;") +
           (white_text ? QStringLiteral(" color: white;") : QString()) + QStringLiteral(" }");
}

QPushButton* make_button(const QString& text, bool white_text) {
    auto* button = new QPushButton(text);
    button->setCursor(Qt::PointingHandCursor);
    button->setFixedHeight(BUTTON_HEIGHT);
    button->setStyleSheet(button_style(white_text));
    return button;
}

}  // namespace

CheckRow::CheckRow(const QString& label, QWidget* parent) : QWidget(parent) {
    auto* lines = new QVBoxLayout(this);
    lines->setContentsMargins(0, 4, 0, 4);
    lines->setSpacing(LINE_SPACING);
    _layout = new QHBoxLayout;
    _layout->setContentsMargins(0, 0, 0, 0);
    _layout->setSpacing(10);
    lines->addLayout(_layout);
    // The field and "Save" open on a line of their own under the label, so the
    // action fits beside the label whether or not the field is open.
    _input_line = new QHBoxLayout;
    _input_line->setContentsMargins(0, 0, 0, 0);
    _input_line->setSpacing(10);
    _input_line->addStretch();
    lines->addLayout(_input_line);

    _icon = new QLabel;
    _icon->setFixedSize(GLYPH_SIZE, GLYPH_SIZE);
    _layout->addWidget(_icon);

    _label = new QLabel(label);
    _label->setTextFormat(Qt::PlainText);
    _label->setStyleSheet(QStringLiteral("color: ") + styles::TEXT_PRIMARY + QStringLiteral("; font-size: 14px;"));
    _layout->addWidget(_label, 1);

    _action_btn = make_button(QString(), true);
    _action_btn->hide();
    _layout->addWidget(_action_btn);

    set_status(false);
}

void CheckRow::set_status(bool ok) {
    if (ok) {
        _icon->setPixmap(ui::icons::pixmap("mdi.check-circle", QColor(styles::ACCENT), GLYPH_SIZE));
        _action_btn->hide();
        if (_input) {
            _input->hide();
            _save_btn->hide();
        }
        return;
    }
    _icon->setPixmap(ui::icons::pixmap("mdi.circle-outline", QColor(styles::TEXT_DIM), GLYPH_SIZE));
    if (!_action_btn->text().isEmpty()) _action_btn->show();
}

void CheckRow::set_pending() {
    _icon->setPixmap(ui::icons::pixmap("mdi.timer-sand", QColor(styles::TEXT_DIM), GLYPH_SIZE));
    _action_btn->hide();
}

void CheckRow::set_action(const QString& text, std::function<void()> callback) {
    _action_btn->setText(text);
    _action_btn->show();
    connect(_action_btn, &QPushButton::clicked, this, [callback = std::move(callback)] { callback(); });
}

void CheckRow::add_input(const QString& placeholder, std::function<void(const QString&)> on_submit) {
    _input = new QLineEdit;
    _input->setPlaceholderText(placeholder);
    _input->setEchoMode(QLineEdit::Password);
    _input->setFixedWidth(INPUT_WIDTH);
    _input->setStyleSheet(styles::INPUT_STYLE);
    _input->hide();
    _input_line->addWidget(_input);

    _save_btn = make_button(QStringLiteral("Save"), false);
    _save_btn->hide();
    _input_line->addWidget(_save_btn);

    const auto submit = [this, on_submit = std::move(on_submit)] { on_submit(ui::typed_text(*_input)); };
    connect(_input, &QLineEdit::returnPressed, this, submit);
    connect(_save_btn, &QPushButton::clicked, this, submit);
}

void CheckRow::show_input() {
    _action_btn->hide();
    if (!_input) return;
    _input->show();
    _save_btn->show();
    _input->setFocus();
}

}  // namespace quillora
