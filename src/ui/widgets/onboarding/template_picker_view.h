#pragma once

#include <QFrame>
#include <QString>
#include <QWidget>

class QMouseEvent;
class QPushButton;

namespace quillora {

// One clickable card of the picker: a title over a one-line description,
// carrying a key that is never shown. A left press anywhere on it, its
// texts included, emits the key; the card keeps no chosen state.
class TemplateCard : public QFrame {
    Q_OBJECT
public:
    TemplateCard(const QString& key, const QString& name, const QString& description, QWidget* parent = nullptr);

    const QString& key() const { return _key; }

signals:
    void clicked(const QString& key);

protected:
    // Emits on the press, not the release; every press still reaches QFrame.
    void mousePressEvent(QMouseEvent* event) override;

private:
    const QString _key;
};

// Where a new brain begins: one card per built-in template, in the table's
// order, two to a row, then "+ Build Your Own". Above the title a back arrow
// that the page stack shows or hides. Stores nothing.
class TemplatePickerView : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* CUSTOM_KEY = "custom";

    explicit TemplatePickerView(QWidget* parent = nullptr);

    // Shows or hides the back arrow; it stays as set until the next call.
    void set_show_back(bool show);

    QPushButton* back_button() const { return _back_btn; }

signals:
    void template_selected(const QString& template_key);
    void custom_selected();
    void navigate_back();

private:
    QPushButton* _back_btn;  // hidden until set_show_back(true)
};

}  // namespace quillora
