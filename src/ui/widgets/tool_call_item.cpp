#include "ui/widgets/tool_call_item.h"

#include "ui/styles/feed_style.h"
#include "ui/widgets/plain_text_box.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>

namespace quillora {

namespace names = feed_names;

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
    // The card's background reaches its labels too (a label is a frame).
    setObjectName(QLatin1String(names::TOOL_CARD));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 6, 10, 6);
    layout->setSpacing(4);

    auto* summary = make_plain_label(QString::fromStdString(detail.summary), nullptr, names::TOOL_SUMMARY);
    summary->setWordWrap(true);
    auto* header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    add_bullet_row(header, names::BULLET_TOOL, summary);
    layout->addLayout(header);

    auto* details = new QVBoxLayout(_detail_widget);
    details->setContentsMargins(16, 4, 0, 0);
    details->setSpacing(2);
    for (const auto& pair : detail.details) {
        auto* line = make_plain_label(detail_line(pair), nullptr, names::TOOL_DETAIL);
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
