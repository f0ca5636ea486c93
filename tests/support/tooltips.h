#pragma once

#include <QImage>
#include <QString>

class QWidget;

// Tool tips as a user sees them: rested on with the pointer, drawn over the
// panel's background.
namespace quillora::testing {

// Shows `widget`'s tip as Qt does once the pointer rests on it, and returns
// the tip's window when it shows `text` within a few seconds, else null.
QWidget* rest_pointer_for_tip(QWidget& widget, const QString& text);

// The tip as drawn over the panel's background, as the screen shows it (a
// tip that paints no background of its own lets the panel show through).
QImage tip_over_the_panel(QWidget& tip);

// How far the lightest and the darkest grey of a picture lie apart (0 to
// 255): small when the words are drawn in nearly the colour behind them.
inline constexpr int MIN_TEXT_CONTRAST = 100;
int contrast(const QImage& picture);

}  // namespace quillora::testing
