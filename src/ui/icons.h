#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>

#include <string_view>

class QPushButton;
class QWidget;

// Icons drawn from the two embedded icon fonts, named "<font>.<glyph>":
// "mdi.<name>" for Material Design Icons 7, "fa5s.<name>" for the solid style
// of Font Awesome 5 Free (e.g. "mdi.brain", "fa5s.thumbs-up"). The glyph is
// painted at whatever size is asked for, in one colour. Needs the Qt
// application object; call from the GUI thread.
namespace quillora::ui::icons {

// Throws Error for an unknown font prefix, an unknown glyph name or an invalid
// colour; a missing icon is never drawn as a blank.
QIcon icon(std::string_view name, const QColor& color);

// The icon as a square pixmap of `size` by `size` pixels.
QPixmap pixmap(std::string_view name, const QColor& color, int size);

// A small icon button: no text, the object name "iconBtn" (the shared
// sheet's rule for it), the icon in `color`, 24 by 24 pixels, the
// pointing-hand cursor.
QPushButton* icon_button(std::string_view name, const QColor& color, QWidget* parent = nullptr);

}  // namespace quillora::ui::icons
