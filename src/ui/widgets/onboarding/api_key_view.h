#pragma once

#include <QString>
#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;

namespace quillora {

class SecretWrite;

// The first run's second page: the user pastes an OpenAI API key, which is
// stored in the keychain as typed, less the white space at its ends. The key
// is not tried against the service. The field starts empty and keeps what
// was typed after a submission.
class ApiKeyView : public QWidget {
    Q_OBJECT
public:
    explicit ApiKeyView(QWidget* parent = nullptr);

    QLineEdit* input() const { return _input; }
    QPushButton* button() const { return _btn; }
    // Empty; or that a key is needed, that the keychain has not answered yet,
    // or why the last key could not be stored.
    QLabel* status() const { return _status; }

signals:
    // After the key was stored; carries it. Once per successful submission.
    void api_key_submitted(const QString& key);

private:
    // Enter in the field and "Next" alike. A blank field stores nothing and
    // says that a key is needed; a keychain that fails leaves the page as it
    // was and says why below. The key is stored off the main thread.
    void _submit();
    void on_key_stored(const QString& key, const SecretWrite& outcome);
    void show_status(const QString& text, const QString& colour);

    QLineEdit* _input;
    QPushButton* _btn;
    QLabel* _status;
    bool _saving = false;  // a key is on its way to the keychain
};

}  // namespace quillora
