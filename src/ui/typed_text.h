#pragma once

#include <QString>

class QLineEdit;

namespace quillora::ui {

// What the user typed into a field, without the white space at both ends
// (the white space set the program strips everywhere). The field keeps its text.
QString typed_text(const QLineEdit& field);

}  // namespace quillora::ui
