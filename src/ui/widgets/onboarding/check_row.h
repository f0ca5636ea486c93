#pragma once

#include <QString>
#include <QWidget>

#include <functional>

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;

namespace quillora {

// One line of the readiness page: a glyph telling whether a start-up check
// passed, the check's name, and the button that fixes a failed check; a row
// may also carry a password field with its own "Save", which opens on a
// second line under it. The row decides nothing: it shows what its owner
// tells it and hands typed text back.
class CheckRow : public QWidget {
    Q_OBJECT
public:
    // A new row shows the empty circle, its label and no button.
    explicit CheckRow(const QString& label, QWidget* parent = nullptr);

    // Passed: the check mark, no action, no field. Failed: the empty circle,
    // the action again once it has a text; an open field stays open.
    void set_status(bool ok);
    // While the check's answer is awaited: a waiting glyph and no action; an
    // open field stays open.
    void set_pending();
    // Names the action and shows its button whatever the status. Every call
    // adds its callback; one click runs them all in the order they were set.
    void set_action(const QString& text, std::function<void()> callback);
    // Adds the hidden password field and "Save" after the action. Enter in
    // the field and "Save" both hand the field's text, stripped of white
    // space at both ends, to `on_submit`; the field keeps what was typed.
    void add_input(const QString& placeholder, std::function<void(const QString&)> on_submit);
    // Hides the action and opens the field (when there is one) with the focus.
    void show_input();

    // The owner changes the label's text while a download runs and hides the
    // action button when one starts; the row keeps no copy of either, so the
    // change holds until the owner or one of the operations above changes it.
    QLabel* label() const { return _label; }
    QPushButton* action_button() const { return _action_btn; }

    // The rest of the row, for the tests.
    QLabel* icon() const { return _icon; }
    QLineEdit* input() const { return _input; }  // null until add_input
    QPushButton* save_button() const { return _save_btn; }

private:
    QHBoxLayout* _layout;      // glyph, label and action
    QHBoxLayout* _input_line;  // the field and "Save", right-aligned under them
    QLabel* _icon;
    QLabel* _label;
    QPushButton* _action_btn;
    QLineEdit* _input = nullptr;  // with _save_btn, made by add_input
    QPushButton* _save_btn = nullptr;
};

}  // namespace quillora
