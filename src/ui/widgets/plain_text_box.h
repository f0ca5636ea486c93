#pragma once

#include <QString>

class QTextEdit;
class QWidget;

namespace quillora {

// A multi-line box for the user's own text: pasted markup arrives as plain
// text, and a thin edge in the field colour shows where to type, for the
// box is painted in the colour of the panel around it.
QTextEdit* make_plain_text_box(const QString& placeholder, QWidget* parent);

}  // namespace quillora
