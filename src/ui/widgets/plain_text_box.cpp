#include "ui/widgets/plain_text_box.h"

#include "ui/styles/styles.h"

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

}  // namespace quillora
