#pragma once

#include <QString>

namespace quillora {
class SecretsError;
}

// What the pages that read or store the API key tell the user when the
// keychain fails. Nothing is ever kept elsewhere instead.
namespace quillora::ui {

// Read where a key is asked for and no keychain answers: "no keyring available".
QString no_keyring_text();

// Why a key just typed was not stored: "Not saved: ..." with the reason
// (no keyring, or the keyring's refusal), never the key.
QString key_not_stored_text(const SecretsError& error);

}  // namespace quillora::ui
