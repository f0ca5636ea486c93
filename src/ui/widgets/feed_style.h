#pragma once

#include <QLabel>
#include <QString>

// Style texts shared by the feed's rows: each row styles its labels with a
// short sheet of its own, a palette colour and a size.
namespace quillora::feed_style {

// "color: <colour>" followed by `rest`, e.g. "; font-size: 11px;".
inline QString colour_style(const QString& colour, const char* rest) {
    return QStringLiteral("color: ") + colour + QLatin1String(rest);
}

// A label that shows outside text exactly as typed.
inline QLabel* plain_label(const QString& text, const QString& style_sheet) {
    auto* label = new QLabel;
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setStyleSheet(style_sheet);
    return label;
}

}  // namespace quillora::feed_style
