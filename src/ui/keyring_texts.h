#pragma once

#include <QString>

namespace quillora {
class SecretsError;
}

// What the pages that read or store the API key tell the user when the
// keychain fails. Nothing is ever kept elsewhere instead.
namespace quillora::ui {

// Why a key could not be read, where the page then reads "no key stored":
// "no keyring available", or "keyring locked or unavailable" when the
// keychain is there but refused (a locked keyring whose prompt was dismissed).
QString key_unreadable_text(const SecretsError& error);

// Why a key just typed was not stored: "Not saved: ..." with the reason
// (no keyring, or the keyring's refusal), never the key.
QString key_not_stored_text(const SecretsError& error);

// While the keychain has not answered yet (it may be asking the user to
// unlock it): "Waiting for the keyring…".
QString keyring_waiting_text();

}  // namespace quillora::ui
