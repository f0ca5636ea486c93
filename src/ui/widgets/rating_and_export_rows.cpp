#include "ui/widgets/rating_and_export_rows.h"

#include "ui/icons.h"
#include "ui/styles/feed_style.h"
#include "ui/styles/styles.h"
#include "ui/widgets/plain_text_box.h"

#include <QColor>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPropertyAnimation>
#include <QPushButton>

namespace quillora {

namespace styles = ui::styles;

namespace {

constexpr int BUTTON_SIZE = 22;

// The packet sent with a rating holds the session's transcript and answers
// word for word, so the prompt says so.
const QString RATING_PROMPT = QStringLiteral("Help us improve · rating shares this session's transcript");
const QString EXPORT_LABEL = QStringLiteral("Save transcript");

QPushButton* glyph_button(const char* icon_name) {
    auto* button = new QPushButton;
    button->setIcon(ui::icons::icon(icon_name, QColor(styles::TEXT_DIM)));
    button->setFixedSize(BUTTON_SIZE, BUTTON_SIZE);
    button->setCursor(Qt::PointingHandCursor);
    button->setObjectName(QLatin1String(feed_names::GLYPH_BUTTON));
    return button;
}

QHBoxLayout* row_layout(QWidget* row) {
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(10, 6, 10, 6);
    layout->setSpacing(6);
    return layout;
}

}  // namespace

FeedbackItem::FeedbackItem(QWidget* parent)
    : QFrame(parent),
      _prompt(make_plain_label(RATING_PROMPT, nullptr, feed_names::DIM_TEXT)),
      _thumbs_up(glyph_button("fa5s.thumbs-up")),
      _thumbs_down(glyph_button("fa5s.thumbs-down")),
      _close(glyph_button("fa5s.times")) {
    auto* layout = row_layout(this);
    layout->addWidget(_prompt);
    layout->addStretch();
    layout->addWidget(_thumbs_up);
    layout->addWidget(_thumbs_down);
    layout->addWidget(_close);

    connect(_thumbs_up, &QPushButton::clicked, this, [this] { _on_rated(1); });
    connect(_thumbs_down, &QPushButton::clicked, this, [this] { _on_rated(-1); });
    connect(_close, &QPushButton::clicked, this, &FeedbackItem::_on_dismissed);
}

void FeedbackItem::_on_rated(int rating) {
    if (_answered) return;
    _answered = true;
    emit rated(rating);
    _fade_out();
}

void FeedbackItem::_on_dismissed() {
    if (_answered) return;
    _answered = true;
    emit dismissed();
    _fade_out();
}

void FeedbackItem::_fade_out() {
    auto* effect = new QGraphicsOpacityEffect(this);
    setGraphicsEffect(effect);
    auto* animation = new QPropertyAnimation(effect, "opacity", this);
    animation->setDuration(FADE_DURATION_MS);
    animation->setStartValue(1.0);
    animation->setEndValue(0.0);
    animation->setEasingCurve(QEasingCurve::OutCubic);
    connect(animation, &QPropertyAnimation::finished, this, &QObject::deleteLater);
    animation->start();
}

ExportItem::ExportItem(QWidget* parent)
    : QFrame(parent),
      _export(glyph_button("mdi.file-export")),
      _label(make_plain_label(EXPORT_LABEL, nullptr, feed_names::DIM_TEXT)) {
    auto* layout = row_layout(this);
    layout->addWidget(_export);
    layout->addWidget(_label);
    layout->addStretch();
    // The words name what the button does, so they answer a click as it does.
    _label->setCursor(Qt::PointingHandCursor);
    _label->installEventFilter(this);
    connect(_export, &QPushButton::clicked, this, &ExportItem::clicked);
}

bool ExportItem::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _label && event->type() == QEvent::MouseButtonRelease) {
        const auto* release = static_cast<QMouseEvent*>(event);
        // Like a button: the left button let go over the words.
        if (release->button() == Qt::LeftButton && _label->rect().contains(release->position().toPoint())) {
            _export->click();
            return true;
        }
    }
    return QFrame::eventFilter(watched, event);
}

}  // namespace quillora
