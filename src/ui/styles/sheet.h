#pragma once

#include <QString>

#include <initializer_list>
#include <utility>

// The one way the program writes style sheets: rules that select widgets by
// object name, a text's colour and size, a button's colours. The palette
// (styles.h) gives the colours; each page family's sheet is built from these.
namespace quillora::ui::styles {

using Declaration = std::pair<const char*, QString>;

// A rule as the shared sheet lays it out: the selector, then one indented
// line per declaration, e.g. "QLabel {\n    color: #b0b0b0;\n}\n".
QString rule_block(const char* selector, std::initializer_list<Declaration> declarations);

// A sheet of such rules: a line break, then the rules one after another.
QString sheet(std::initializer_list<QString> rules);

// "<type>#<object name>", e.g. "QLabel#feedLineYou".
QString id_selector(const char* type, const char* object_name);

// A rule on one line for widgets of `type` with any of `object_names`:
// "<type>#<a>, <type>#<b> { <declarations> }\n".
QString rule(const char* type, std::initializer_list<const char*> object_names, const QString& declarations);

// "color: <colour>;"
QString text_colour(const QString& colour);

// "color: <colour>; font-size: <size>;" followed by `more` as it is given
// (so it starts with its own space, e.g. " font-weight: 600;").
QString text_style(const QString& colour, const QString& size, const QString& more = {});

// "background-color: <background>; border-color: <border>;": a button that
// keeps the page's shape and padding in its own colours.
QString button_colours(const QString& background, const QString& border);

// "1px solid <colour>"
QString solid_border(const QString& colour);

// Sets `sheet` on `widget` as it is made and returns it, so a styled widget
// is one expression.
template <class Widget>
Widget* with_sheet(Widget* widget, const QString& sheet) {
    widget->setStyleSheet(sheet);
    return widget;
}

}  // namespace quillora::ui::styles
