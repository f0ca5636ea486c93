#pragma once

#include "core/error.h"

#include <exception>
#include <optional>
#include <string>

// The user's secrets, kept outside the database in the system's keychain (the
// Secret Service on Linux). Nothing is cached: every operation goes to the
// keychain, so a value written by one caller is what the next get returns.
namespace quillora {

inline constexpr const char* SERVICE_NAME = "Quillora";
inline constexpr const char* OPENAI_API_KEY = "openai_api_key";

// A keychain operation that failed; the message carries the keychain's own
// status text, never the value.
class SecretsError : public Error {
public:
    using Error::Error;
};

// No keychain answers at all (on Linux: no Secret Service on the session
// bus). Pages read this as "no key stored" and say that no keyring is there.
class NoKeychainError : public SecretsError {
public:
    using SecretsError::SecretsError;
};

// `remove` of a key under which nothing is stored.
class SecretNotFoundError : public SecretsError {
public:
    using SecretsError::SecretsError;
};

class SecretsStore {
public:
    virtual ~SecretsStore() = default;

    // The value stored under `key`, or none when nothing is stored.
    virtual std::optional<std::string> get(const std::string& key) = 0;
    // Stores `value` under `key`, replacing an earlier value.
    virtual void set(const std::string& key, const std::string& value) = 0;
    // Removes the value under `key`; a missing value is an error.
    virtual void remove(const std::string& key) = 0;
};

// Generic-password items of the service SERVICE_NAME, the key as account.
// Never falls back to a plaintext file: without a keychain every operation
// fails with NoKeychainError, whose message says so. Usable from any thread.
class KeychainStore : public SecretsStore {
public:
    std::optional<std::string> get(const std::string& key) override;
    void set(const std::string& key, const std::string& value) override;
    void remove(const std::string& key) override;
};

// One read of a secret, kept with its outcome for readers that need it in
// the same step (the pages built at start-up, which no user can change in
// between): value() gives what the store's get() gave, or throws what it threw.
class SecretReading {
public:
    SecretReading(SecretsStore& store, const std::string& key);

    std::optional<std::string> value() const;

private:
    std::optional<std::string> _value;
    std::exception_ptr _error;
};

// The process-wide store every reader and writer of a secret goes through.
SecretsStore& secrets();

// Starts a read of `key` on the keychain's thread and returns at once; the
// value is dropped. The keychain's first operation is by far its slowest (it
// loads the keychain library, connects to the Secret Service and opens an
// encrypted session, and may ask the user to unlock), so starting it early
// lets that run beside the rest of start-up. Reads that need the value still
// ask the keychain afresh.
void start_keychain_connection(const std::string& key);

}  // namespace quillora
