#include "services/secrets.h"

#include "core/worker_thread.h"

#include <qt6keychain/keychain.h>

#if !defined(Q_OS_MACOS)
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#endif

#include <condition_variable>
#include <future>
#include <mutex>

namespace quillora {
namespace {

struct JobOutcome {
    QKeychain::Error error = QKeychain::NoError;
    std::string error_text;
    std::string value;
};

// QtKeychain queues its jobs on one executor object that lives on the thread
// that first used it, and finishes each job through that thread's event loop.
// All jobs therefore run on this one thread of ours, which always runs its
// loop; callers on any thread wait for the outcome without an event loop.
class KeychainThread : public WorkerThread {
public:
    KeychainThread() : WorkerThread(Lifetime::process) {
        setObjectName(QStringLiteral("quillora-keychain"));
        start();
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return context_ != nullptr; });
    }

    ~KeychainThread() override {
        quit();
        wait();
    }

    static KeychainThread& instance() {
        static KeychainThread thread;
        return thread;
    }

    // Makes the job with `make_job` on the keychain thread (owned by the
    // thread's context object until it finished), runs it, and waits for its outcome.
    template <typename MakeJob>
    JobOutcome run(MakeJob make_job) {
        return submit(std::move(make_job)).get();
    }

    // The same without waiting: the outcome arrives in the future returned.
    template <typename MakeJob>
    std::future<JobOutcome> submit(MakeJob make_job) {
        auto promise = std::make_shared<std::promise<JobOutcome>>();
        std::future<JobOutcome> outcome = promise->get_future();
        QMetaObject::invokeMethod(
            context_,
            [this, make_job, promise] {
                QKeychain::Job* job = make_job(context_);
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
            },
            Qt::QueuedConnection);
        return outcome;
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
        throw NoKeychainError(std::string("No keychain is available to ") + operation + " \"" + key + "\": " +
                              KEYCHAIN_NAME + " is not running. " + outcome.error_text);
    }
    throw SecretsError(std::string("Could not ") + operation + " \"" + key + "\" in " + KEYCHAIN_NAME +
                       "; is it running and unlocked? " + outcome.error_text);
}

auto read_job(const std::string& key) {
    return [key](QObject* parent) {
        auto* job = new QKeychain::ReadPasswordJob(QString::fromUtf8(SERVICE_NAME), parent);
        job->setKey(QString::fromStdString(key));
        return job;
    };
}

}  // namespace

std::optional<std::string> KeychainStore::get(const std::string& key) {
    const JobOutcome outcome = KeychainThread::instance().run(read_job(key));
    if (outcome.error == QKeychain::EntryNotFound) return std::nullopt;
    if (outcome.error != QKeychain::NoError) raise_failure("read", key, outcome);
    return outcome.value;
}

void KeychainStore::set(const std::string& key, const std::string& value) {
    const JobOutcome outcome = KeychainThread::instance().run([key, value](QObject* parent) {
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
    const JobOutcome outcome = KeychainThread::instance().run([key](QObject* parent) {
        auto* job = new QKeychain::DeletePasswordJob(QString::fromUtf8(SERVICE_NAME), parent);
        job->setKey(QString::fromStdString(key));
        return job;
    });
    if (outcome.error == QKeychain::EntryNotFound) {
        throw SecretNotFoundError("No secret is stored under \"" + key + "\"");
    }
    if (outcome.error != QKeychain::NoError) raise_failure("delete", key, outcome);
}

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

void start_keychain_connection(const std::string& key) {
    // The outcome is dropped with the future; the job still runs to its end.
    KeychainThread::instance().submit(read_job(key));
}

SecretsStore& secrets() {
    static KeychainStore store;
    return store;
}

}  // namespace quillora
