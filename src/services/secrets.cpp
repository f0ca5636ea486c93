#include "services/secrets.h"

#include "core/worker_thread.h"

#include <qt6keychain/keychain.h>

#if !defined(Q_OS_MACOS)
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#endif

#include <QPromise>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>

namespace quillora {
namespace {

// A thread of the process that runs the closures posted to it, one after the
// other, in its own event loop, until the process ends.
class ServingThread : public WorkerThread {
public:
    explicit ServingThread(const char* name) : WorkerThread(Lifetime::process) {
        setObjectName(QString::fromLatin1(name));
        start();
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return context_ != nullptr; });
    }

    ~ServingThread() override {
        quit();
        wait();
    }

    // Runs `work` on the thread with the thread's context object, which owns
    // whatever the closure parents to it. False once the thread has ended;
    // a closure still waiting when it ends is destroyed without running.
    bool post(std::function<void(QObject* context)> work) {
        std::lock_guard lock(mutex_);
        if (context_ == nullptr) return false;
        QObject* context = context_;
        QMetaObject::invokeMethod(
            context, [context, work = std::move(work)] { work(context); }, Qt::QueuedConnection);
        return true;
    }

protected:
    void work() override {
        QObject context;
        {
            std::lock_guard lock(mutex_);
            context_ = &context;
        }
        ready_.notify_all();
        exec();
        std::lock_guard lock(mutex_);
        context_ = nullptr;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    QObject* context_ = nullptr;
};

struct JobOutcome {
    QKeychain::Error error = QKeychain::NoError;
    std::string error_text;
    std::string value;
};

// QtKeychain queues its jobs on one executor object that lives on the thread
// that first used it, runs them one at a time in that order, and finishes each
// through that thread's event loop. All jobs therefore run on one thread of
// ours, which always runs its loop; callers on any thread wait for the outcome
// without an event loop. A job still open when the process ends (a prompt
// nobody answered) is dropped with the thread's context, and its caller gets
// a failure instead of waiting for ever.
class KeychainThread : public ServingThread {
public:
    KeychainThread() : ServingThread("quillora-keychain") {}

    // Makes the job with `make_job` on the keychain thread (owned by the
    // thread's context object until it finished), runs it, and waits for its outcome.
    template <typename MakeJob>
    JobOutcome run(MakeJob make_job) {
        auto promise = std::make_shared<std::promise<JobOutcome>>();
        std::future<JobOutcome> outcome = promise->get_future();
        const bool posted = post([make_job, promise](QObject* context) {
            QKeychain::Job* job = make_job(context);
            job->setAutoDelete(false);
            job->setInsecureFallback(false);
            QObject::connect(job, &QKeychain::Job::finished, job, [promise](QKeychain::Job* done) {
                JobOutcome result{done->error(), done->errorString().toStdString(), {}};
                if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(done)) {
                    result.value = read->textData().toStdString();
                }
                promise->set_value(std::move(result));
                done->deleteLater();
            });
            job->start();
        });
        if (!posted) return ended();
        try {
            return outcome.get();
        } catch (const std::future_error&) {
            return ended();
        }
    }

private:
    static JobOutcome ended() { return {QKeychain::OtherError, "the program is ending", {}}; }
};

// The keychain's thread and the thread on which CachedSecretsStore runs the
// operations asked of it for later. They end in this order at the end of the
// process: a later operation waiting for the keychain is released first.
struct SecretThreads {
    ServingThread later{"quillora-secrets"};
    KeychainThread keychain;

    static SecretThreads& instance() {
        static SecretThreads threads;
        return threads;
    }
};

std::atomic<int> keychain_reads{0};

#if defined(Q_OS_MACOS)
constexpr const char* KEYCHAIN_NAME = "the keychain";

bool keychain_reachable() { return true; }
#else
constexpr const char* KEYCHAIN_NAME = "the Secret Service (such as gnome-keyring)";
constexpr const char* SECRET_SERVICE_BUS_NAME = "org.freedesktop.secrets";

// Whether the session bus has a Secret Service or can start one. QtKeychain
// reports a missing one as an ordinary failure ("could not connect", "name
// not provided"), so a failed job asks the bus itself before it is reported.
bool keychain_reachable() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || bus.interface() == nullptr) return false;
    const QString name = QString::fromLatin1(SECRET_SERVICE_BUS_NAME);
    const QDBusReply<bool> registered = bus.interface()->isServiceRegistered(name);
    if (registered.isValid() && registered.value()) return true;
    const QDBusReply<QStringList> activatable = bus.interface()->activatableServiceNames();
    return activatable.isValid() && activatable.value().contains(name);
}
#endif

[[noreturn]] void raise_failure(const char* operation, const std::string& key, const JobOutcome& outcome) {
    if (outcome.error == QKeychain::NoBackendAvailable || !keychain_reachable()) {
        throw NoKeychainError(std::string("No keychain is available to ") + operation + " \"" + key +
                              "\": " + KEYCHAIN_NAME + " is not running. " + outcome.error_text);
    }
    throw SecretsError(std::string("Could not ") + operation + " \"" + key + "\" in " + KEYCHAIN_NAME +
                       "; is it running and unlocked? " + outcome.error_text);
}

KeychainThread& keychain_thread() { return SecretThreads::instance().keychain; }

// Runs `operation` on the thread of later operations; the future holds what
// it returned, or what it threw, as `Outcome`.
template <class Outcome, class Operation>
QFuture<Outcome> run_later(Operation operation) {
    auto promise = std::make_shared<QPromise<Outcome>>();
    QFuture<Outcome> outcome = promise->future();
    promise->start();
    SecretThreads::instance().later.post([promise, operation = std::move(operation)](QObject*) {
        try {
            promise->addResult(operation());
        } catch (...) {
            promise->addResult(Outcome(std::current_exception()));
        }
        promise->finish();
    });
    return outcome;
}

}  // namespace

std::optional<std::string> KeychainStore::get(const std::string& key) {
    ++keychain_reads;
    const JobOutcome outcome = keychain_thread().run([key](QObject* parent) {
        auto* job = new QKeychain::ReadPasswordJob(QString::fromUtf8(SERVICE_NAME), parent);
        job->setKey(QString::fromStdString(key));
        return job;
    });
    if (outcome.error == QKeychain::EntryNotFound) return std::nullopt;
    if (outcome.error != QKeychain::NoError) raise_failure("read", key, outcome);
    return outcome.value;
}

void KeychainStore::set(const std::string& key, const std::string& value) {
    const JobOutcome outcome = keychain_thread().run([key, value](QObject* parent) {
        auto* job = new QKeychain::WritePasswordJob(QString::fromUtf8(SERVICE_NAME), parent);
        job->setKey(QString::fromStdString(key));
        job->setTextData(QString::fromStdString(value));
        return job;
    });
    if (outcome.error != QKeychain::NoError) raise_failure("store", key, outcome);
}

void KeychainStore::remove(const std::string& key) {
    // The Secret Service reports no error for a missing item; a missing
    // secret must be one.
    if (!get(key)) throw SecretNotFoundError("No secret is stored under \"" + key + "\"");
    const JobOutcome outcome = keychain_thread().run([key](QObject* parent) {
        auto* job = new QKeychain::DeletePasswordJob(QString::fromUtf8(SERVICE_NAME), parent);
        job->setKey(QString::fromStdString(key));
        return job;
    });
    if (outcome.error == QKeychain::EntryNotFound) {
        throw SecretNotFoundError("No secret is stored under \"" + key + "\"");
    }
    if (outcome.error != QKeychain::NoError) raise_failure("delete", key, outcome);
}

int KeychainStore::reads_asked() { return keychain_reads.load(); }

SecretReading::SecretReading(SecretsStore& store, const std::string& key) {
    try {
        _value = store.get(key);
    } catch (...) {
        _error = std::current_exception();
    }
}

std::optional<std::string> SecretReading::value() const {
    if (_error) std::rethrow_exception(_error);
    return _value;
}

void SecretWrite::check() const {
    if (_error) std::rethrow_exception(_error);
}

CachedSecretsStore::CachedSecretsStore(SecretsStore& source) : source_(source) {}

std::optional<std::string> CachedSecretsStore::get(const std::string& key) { return read_through(key); }

void CachedSecretsStore::set(const std::string& key, const std::string& value) { write_through(key, value); }

void CachedSecretsStore::remove(const std::string& key) { write_through(key, std::nullopt); }

QFuture<SecretReading> CachedSecretsStore::get_later(const std::string& key) {
    if (std::optional<std::optional<std::string>> value = known(key)) {
        return QtFuture::makeReadyFuture(SecretReading(std::move(*value)));
    }
    return run_later<SecretReading>([this, key] { return SecretReading(read_through(key)); });
}

QFuture<SecretWrite> CachedSecretsStore::set_later(const std::string& key, const std::string& value) {
    return run_later<SecretWrite>([this, key, value] {
        write_through(key, value);
        return SecretWrite();
    });
}

std::optional<std::optional<std::string>> CachedSecretsStore::known(const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(key);
    if (found == entries_.end() || found->second.writes_running > 0) return std::nullopt;
    return found->second.value;
}

std::optional<std::string> CachedSecretsStore::read_through(const std::string& key) {
    unsigned writes_before = 0;
    {
        std::lock_guard lock(mutex_);
        const Entry& entry = entries_[key];
        if (entry.value && entry.writes_running == 0) return *entry.value;
        writes_before = entry.writes_started;
    }
    std::optional<std::string> value = source_.get(key);  // a failure keeps nothing
    std::lock_guard lock(mutex_);
    Entry& entry = entries_[key];
    if (entry.writes_started == writes_before && entry.writes_running == 0) entry.value = value;
    return value;
}

// `value` none removes the key.
void CachedSecretsStore::write_through(const std::string& key, const std::optional<std::string>& value) {
    unsigned mine = 0;
    {
        std::lock_guard lock(mutex_);
        Entry& entry = entries_[key];
        mine = ++entry.writes_started;
        ++entry.writes_running;
    }
    const auto finish = [&](bool stored) {
        std::lock_guard lock(mutex_);
        Entry& entry = entries_[key];
        --entry.writes_running;
        // With another write of the key overlapping this one, which of them
        // the keychain ran last is not known here: the next read asks it.
        if (stored && entry.writes_started == mine && entry.writes_running == 0)
            entry.value = value;
        else
            entry.value.reset();
    };
    try {
        if (value)
            source_.set(key, *value);
        else
            source_.remove(key);
    } catch (...) {
        finish(false);
        throw;
    }
    finish(true);
}

CachedSecretsStore& secrets() {
    static KeychainStore keychain;
    static CachedSecretsStore store(keychain);
    return store;
}

void start_keychain_connection(const std::string& key) {
    // The outcome stays in the store; the future is dropped.
    secrets().get_later(key);
}

}  // namespace quillora
