#include "ui/typed_text.h"

#include "core/text.h"

#include <QLineEdit>

namespace quillora::ui {

QString typed_text(const QLineEdit& field) { return QString::fromStdString(text::strip(field.text().toStdString())); }

}  // namespace quillora::ui
