#include "support/stalling_keyring.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <vector>

namespace quillora::testing {

namespace {

constexpr const char* SECRET_SERVICE_NAME = "org.freedesktop.secrets";
const QString CONNECTION_NAME = QStringLiteral("quillora-stalling-keyring");

// What a keyring answers when its user dismissed the prompt.
QDBusMessage refusal(const QDBusMessage& call) {
    return call.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"),
                                 QStringLiteral("The prompt was dismissed"));
}

}  // namespace

// Lives on `thread`; every call on any object path reaches handleMessage there.
class StallingKeyring::Service : public QDBusVirtualObject {
public:
    explicit Service(int give_up_ms) : give_up_ms_(give_up_ms) {
        // Registered first: the bus gives the object a helper child, which
        // then moves to the service's thread with it.
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, CONNECTION_NAME);
        serving_ = bus.isConnected() &&
                   bus.registerVirtualObject(QStringLiteral("/"), this, QDBusConnection::SubPath) &&
                   bus.registerService(QString::fromLatin1(SECRET_SERVICE_NAME));
        thread_.setObjectName(QStringLiteral("stalling-keyring"));
        moveToThread(&thread_);
        thread_.start();
    }

    ~Service() override {
        QDBusConnection bus(CONNECTION_NAME);
        bus.unregisterService(QString::fromLatin1(SECRET_SERVICE_NAME));
        bus.unregisterObject(QStringLiteral("/"), QDBusConnection::UnregisterTree);
        QDBusConnection::disconnectFromBus(CONNECTION_NAME);
        thread_.quit();
        thread_.wait();
    }

    bool serving() const { return serving_; }
    int held() const { return held_count_.load(); }

    void set_refusing(bool refusing) {
        QMetaObject::invokeMethod(
            this,
            [this, refusing] {
                refusing_ = refusing;
                if (refusing) answer_held();
            },
            Qt::BlockingQueuedConnection);
    }

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (refusing_) {
            connection.send(refusal(message));
            return true;
        }
        held_.push_back(message);
        held_count_ = static_cast<int>(held_.size());
        // A caller that waits on its main thread gets its answer in the end.
        QTimer::singleShot(give_up_ms_, this, [this] { answer_held(); });
        return true;
    }

private:
    void answer_held() {
        QDBusConnection bus(CONNECTION_NAME);
        for (const QDBusMessage& call : held_) bus.send(refusal(call));
        held_.clear();
        held_count_ = 0;
    }

    const int give_up_ms_;
    QThread thread_;
    bool serving_ = false;
    bool refusing_ = false;           // used on thread_ only
    std::vector<QDBusMessage> held_;  // used on thread_ only
    std::atomic<int> held_count_{0};
};

StallingKeyring::StallingKeyring(int give_up_ms) : service_(std::make_unique<Service>(give_up_ms)) {}

StallingKeyring::~StallingKeyring() = default;

bool StallingKeyring::is_serving() const { return service_->serving(); }

int StallingKeyring::held() const { return service_->held(); }

void StallingKeyring::refuse() { service_->set_refusing(true); }

void StallingKeyring::hold() { service_->set_refusing(false); }

}  // namespace quillora::testing
