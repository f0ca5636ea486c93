#pragma once

#include <QString>

class QLabel;
class QTextEdit;
class QWidget;

namespace quillora {

// A multi-line box for the user's own text: pasted markup arrives as plain
// text, and a thin edge in the field colour shows where to type, for the
// box is painted in the colour of the panel around it.
QTextEdit* make_plain_text_box(const QString& placeholder, QWidget* parent);

// A label for stored or outside text (a question, a file name, a message, a
// status): shown exactly as written, never read as markup. Named
// `object_name`, when one is given, for the rules of the sheet it lies under.
QLabel* make_plain_label(const QString& text, QWidget* parent = nullptr, const char* object_name = nullptr);

}  // namespace quillora
