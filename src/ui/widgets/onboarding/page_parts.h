#pragma once

#include <QString>

class QLabel;
class QPushButton;
class QVBoxLayout;
class QWidget;

// Pieces that the readiness page and the first-run pages share: the brain
// glyph over the product's name, centred texts and the wide green button.
namespace quillora::onboarding {

// The page's one vertical layout, which keeps its column in the middle of
// the page both ways, with `spacing` between items and default margins.
QVBoxLayout* centred_column(QWidget* page, int spacing);

// The brand at the head of a column: the brain glyph, the product's name in
// bold at `title_size` pixels and one line under it in the secondary colour,
// made on the column's page.
void add_brand(QVBoxLayout* column, int title_size, const QString& line, int line_size);

// Centres `label`'s text and gives it `sheet`; returns the label. Made with
// its parent beforehand, the label is styled once, as it is made.
QLabel* centred(QLabel* label, const QString& sheet);

// The first-run pages' main button: 200 wide, pointing hand, the accent
// background in every state, 15px bold text in the page's text colour.
QPushButton* main_button(const QString& text, QWidget* parent);

}  // namespace quillora::onboarding
