#include "support/keyring.h"

#include "services/secrets.h"

namespace quillora::testing {

bool keyring_is_running() {
    static const bool running = [] {
        try {
            secrets().get("quillora_test_probe");
            return true;
        } catch (const NoKeychainError&) {
            return false;
        }
    }();
    return running;
}

SavedApiKey::SavedApiKey() : running_(keyring_is_running()) {
    if (running_) saved_ = secrets().get(OPENAI_API_KEY);
}

SavedApiKey::~SavedApiKey() {
    if (!running_) return;
    try {
        if (saved_)
            secrets().set(OPENAI_API_KEY, *saved_);
        else if (secrets().get(OPENAI_API_KEY))
            secrets().remove(OPENAI_API_KEY);
    } catch (const SecretsError&) {
        // The keyring went away with the run; nothing is left to restore.
    }
}

}  // namespace quillora::testing
