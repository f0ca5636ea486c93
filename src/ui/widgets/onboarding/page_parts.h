#pragma once

#include <QString>

class QLabel;
class QPushButton;

// Pieces that the readiness page and the first-run pages share: the brain
// glyph over the product's name, centred texts and the wide green button.
namespace quillora::onboarding {

// The glyph "mdi.brain" in the accent colour, 48 by 48, centred.
QLabel* brain_glyph();

// A plain-text label whose text is centred, with its own style sheet.
QLabel* centred_label(const QString& text, const QString& style);

// "font-size: <size>px; font-weight: 700; font-family: <the font stack>;"
QString title_style(int font_size);

// The first-run pages' main button: 200 wide, pointing hand, the accent
// background in every state, 15px bold text in the page's text colour.
QPushButton* main_button(const QString& text);

}  // namespace quillora::onboarding
