#include "ui/widgets/tool_call_item.h"

#include "ui/styles.h"
#include "ui/widgets/feed_rows.h"
#include "ui/widgets/feed_style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>

namespace quillora {

namespace styles = ui::styles;
using feed_style::colour_style;
using feed_style::plain_label;

namespace {

// "key: value", or the key alone when the value is empty (the run time).
QString detail_line(const std::pair<std::string, std::string>& pair) {
    const QString key = QString::fromStdString(pair.first);
    if (pair.second.empty()) return key;
    return key + QStringLiteral(": ") + QString::fromStdString(pair.second);
}

}  // namespace

ToolCallItem::ToolCallItem(const ToolCallDetail& detail, QWidget* parent)
    : QFrame(parent), _detail_widget(new QWidget) {
    // The selector also reaches the labels, which carry the card's background.
    setStyleSheet(QStringLiteral("QFrame { background-color: ") + styles::BG_CARD +
                  QStringLiteral("; border-radius: 6px; }"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 6, 10, 6);
    layout->setSpacing(4);

    auto* summary = plain_label(QString::fromStdString(detail.summary),
                                colour_style(styles::TEXT_SECONDARY, "; font-size: 13px;"));
    summary->setWordWrap(true);
    auto* header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    add_bullet_row(header, styles::ROLE_TOOL_COLOR, summary);
    layout->addLayout(header);

    auto* details = new QVBoxLayout(_detail_widget);
    details->setContentsMargins(16, 4, 0, 0);
    details->setSpacing(2);
    for (const auto& pair : detail.details) {
        auto* line = plain_label(detail_line(pair), colour_style(styles::TEXT_DIM, "; font-size: 11px;"));
        line->setWordWrap(true);
        details->addWidget(line);
    }
    _detail_widget->hide();
    layout->addWidget(_detail_widget);

    setCursor(Qt::PointingHandCursor);
}

void ToolCallItem::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        _expanded = !_expanded;
        _detail_widget->setVisible(_expanded);
    }
    QFrame::mousePressEvent(event);
}

}  // namespace quillora
