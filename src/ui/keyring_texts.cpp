#include "ui/keyring_texts.h"

#include "services/secrets.h"

namespace quillora::ui {

QString no_keyring_text() { return QStringLiteral("no keyring available"); }

QString key_not_stored_text(const SecretsError& error) {
    if (dynamic_cast<const NoKeychainError*>(&error)) {
        return QStringLiteral("Not saved: ") + no_keyring_text();
    }
    return QStringLiteral("Not saved: the keyring refused it");
}

}  // namespace quillora::ui
