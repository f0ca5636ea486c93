#pragma once

#include <optional>
#include <string>

// The Secret Service of the test run, as pages that read and store the API
// key meet it.
namespace quillora::testing {

// Whether a keychain answers in this process (false on a session bus
// without a Secret Service, as the tests "..._without_keyring" run).
bool keyring_is_running();

// Keeps the API key stored when it is made and puts it back (or removes a
// key stored since) when it goes, so a test may store keys of its own.
class SavedApiKey {
public:
    SavedApiKey();
    ~SavedApiKey();
    SavedApiKey(const SavedApiKey&) = delete;
    SavedApiKey& operator=(const SavedApiKey&) = delete;

private:
    bool running_ = false;
    std::optional<std::string> saved_;
};

}  // namespace quillora::testing
