#include "ui/widgets/plain_text_box.h"

#include "ui/styles/styles.h"

#include <QLabel>
#include <QTextEdit>

namespace quillora {

QTextEdit* make_plain_text_box(const QString& placeholder, QWidget* parent) {
    auto* box = new QTextEdit(parent);
    box->setAcceptRichText(false);
    box->setPlaceholderText(placeholder);
    box->setStyleSheet(QStringLiteral("QTextEdit { border: 1px solid ") + ui::styles::BG_BUTTON +
                       QStringLiteral("; } QTextEdit:focus { border-color: ") + ui::styles::BORDER_FOCUS +
                       QStringLiteral("; }"));
    return box;
}

QLabel* make_plain_label(const QString& text, QWidget* parent, const char* object_name) {
    auto* label = new QLabel(parent);
    if (object_name) label->setObjectName(QLatin1String(object_name));
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

}  // namespace quillora
