#include "ui/keyring_texts.h"

#include "services/secrets.h"

namespace quillora::ui {

namespace {

bool no_keychain(const SecretsError& error) { return dynamic_cast<const NoKeychainError*>(&error) != nullptr; }

const char* NO_KEYRING = "no keyring available";

}  // namespace

QString key_unreadable_text(const SecretsError& error) {
    return QString::fromLatin1(no_keychain(error) ? NO_KEYRING : "keyring locked or unavailable");
}

QString key_not_stored_text(const SecretsError& error) {
    return QStringLiteral("Not saved: ") +
           QString::fromLatin1(no_keychain(error) ? NO_KEYRING : "the keyring refused it");
}

QString keyring_waiting_text() { return QStringLiteral("Waiting for the keyring…"); }

}  // namespace quillora::ui
