#pragma once

#include "core/error.h"

#include <QFuture>
#include <QFutureWatcher>
#include <QObject>

#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>

// The user's secrets, kept outside the database in the system's keychain (the
// Secret Service on Linux). The process-wide store `secrets()` keeps what it
// read or wrote in memory, so the keychain is asked once per key and process;
// every reader and writer of the program goes through it, so a value written
// by one caller is what the next get returns. Pages use its asynchronous
// operations: a keychain may ask the user before it opens (a prompt to unlock
// or create the login keyring), and the page must go on answering meanwhile.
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
// fails with NoKeychainError, whose message says so. Every call asks the
// keychain and waits for it. Usable from any thread.
class KeychainStore : public SecretsStore {
public:
    std::optional<std::string> get(const std::string& key) override;
    void set(const std::string& key, const std::string& value) override;
    void remove(const std::string& key) override;

    // How many reads this process has asked of the keychain itself, through
    // any KeychainStore.
    static int reads_asked();
};

// The outcome of one read of a secret: value() gives what the store's get()
// gave, or throws what it threw.
class SecretReading {
public:
    SecretReading() = default;
    // Reads `key` from `store` now.
    SecretReading(SecretsStore& store, const std::string& key);
    explicit SecretReading(std::optional<std::string> value) : _value(std::move(value)) {}
    explicit SecretReading(std::exception_ptr error) : _error(std::move(error)) {}

    std::optional<std::string> value() const;

private:
    std::optional<std::string> _value;
    std::exception_ptr _error;
};

// The outcome of one write of a secret: check() throws what the store's set()
// threw, and returns when the value was stored.
class SecretWrite {
public:
    SecretWrite() = default;
    explicit SecretWrite(std::exception_ptr error) : _error(std::move(error)) {}

    void check() const;

private:
    std::exception_ptr _error;
};

// A store in front of `source` that keeps every value it read or wrote, so
// that a key is read from `source` once: later reads answer from memory until
// this store writes or removes the key. A read that fails keeps nothing, so
// the next one asks again. A value that another program changes in the
// keychain meanwhile is seen by the next process.
//
// The *_later operations run on a thread of the store's own, one after the
// other in the order they were asked, and return at once; a read of a value
// already known is ready at once. Usable from any thread.
class CachedSecretsStore : public SecretsStore {
public:
    explicit CachedSecretsStore(SecretsStore& source);

    std::optional<std::string> get(const std::string& key) override;
    void set(const std::string& key, const std::string& value) override;
    void remove(const std::string& key) override;

    QFuture<SecretReading> get_later(const std::string& key);
    QFuture<SecretWrite> set_later(const std::string& key, const std::string& value);

private:
    // What is known of one key. A read may answer from `value` only while no
    // write of the key runs; a read's outcome is kept only when no write of
    // the key started while it ran, so an older value never replaces a newer.
    struct Entry {
        std::optional<std::optional<std::string>> value;  // none: not known
        unsigned writes_started = 0;
        int writes_running = 0;
    };

    std::optional<std::optional<std::string>> known(const std::string& key);
    std::optional<std::string> read_through(const std::string& key);
    void write_through(const std::string& key, const std::optional<std::string>& value);

    SecretsStore& source_;
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

// The process-wide store every reader and writer of a secret goes through:
// the keychain behind a CachedSecretsStore.
CachedSecretsStore& secrets();

// Starts a read of `key` through `secrets()` and returns at once; the value
// is kept for the pages and services that read it next. The keychain's first
// operation is by far its slowest (it loads the keychain library, connects to
// the Secret Service and opens an encrypted session, and may ask the user to
// unlock), so starting it early lets that run beside the rest of start-up.
void start_keychain_connection(const std::string& key);

// Calls `done(outcome)` on `receiver`'s thread once `outcome` is ready: before
// returning when it is ready already, later otherwise, and never once
// `receiver` is gone.
template <class T, class Done>
void when_ready(const QFuture<T>& outcome, QObject* receiver, Done done) {
    if (outcome.isFinished()) {
        done(outcome.result());
        return;
    }
    auto* watcher = new QFutureWatcher<T>(receiver);
    QObject::connect(watcher, &QFutureWatcherBase::finished, receiver, [watcher, done = std::move(done)] {
        watcher->deleteLater();
        done(watcher->result());
    });
    watcher->setFuture(outcome);
}

}  // namespace quillora
