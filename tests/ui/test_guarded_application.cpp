#include "ui/guarded_application.h"

#include "core/error.h"
#include "core/failure_hook.h"

#include <QEvent>
#include <QTimer>
#include <QtTest>

#include <string>
#include <vector>

namespace {

class ThrowingObject : public QObject {
public:
    bool event(QEvent* event) override {
        if (event->type() == QEvent::User) throw quillora::ValueError("event handler failed");
        return QObject::event(event);
    }
};

// Collects what reaches the failure handler while it lives.
class FailureLog {
public:
    FailureLog()
        : previous_(quillora::set_failure_handler(
              [this](std::exception_ptr failure) { messages.push_back(quillora::describe_failure(failure)); })) {}
    ~FailureLog() { quillora::set_failure_handler(previous_); }
    std::vector<std::string> messages;

private:
    quillora::FailureHandler previous_;
};

}  // namespace

class TestGuardedApplication : public QObject {
    Q_OBJECT

private slots:
    void a_failing_event_handler_reaches_the_failure_handler() {
        FailureLog log;
        ThrowingObject object;
        QEvent event(QEvent::User);
        QCOMPARE(QCoreApplication::sendEvent(&object, &event), false);
        QCOMPARE(log.messages.size(), size_t(1));
        QVERIFY(log.messages.front().find("event handler failed") != std::string::npos);
    }

    void a_failing_queued_slot_is_reported_and_the_loop_goes_on() {
        FailureLog log;
        QObject receiver;
        bool later_ran = false;
        QMetaObject::invokeMethod(
            &receiver, [] { throw quillora::KeyError("slot failed"); }, Qt::QueuedConnection);
        QTimer::singleShot(0, &receiver, [&later_ran] { later_ran = true; });
        QTRY_VERIFY(later_ran);
        QCOMPARE(log.messages.size(), size_t(1));
        QVERIFY(log.messages.front().find("slot failed") != std::string::npos);
    }
};

int main(int argc, char** argv) {
    quillora::GuardedApplication app(argc, argv);
    TestGuardedApplication test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_guarded_application.moc"
