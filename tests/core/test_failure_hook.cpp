#include "core/error.h"
#include "core/failure_hook.h"
#include "core/worker_thread.h"

#include <QSignalSpy>
#include <QTest>

#include <atomic>

namespace {

class FailingThread : public quillora::WorkerThread {
    Q_OBJECT
signals:
    void done();

protected:
    void work() override {
        throw quillora::Error("disk full");
        emit done();  // never reached: a failure ends the thread without its result
    }
};

class SucceedingThread : public quillora::WorkerThread {
    Q_OBJECT
signals:
    void done(int value);

protected:
    void work() override { emit done(42); }
};

}  // namespace

class TestFailureHook : public QObject {
    Q_OBJECT

private slots:
    void a_failing_worker_ends_without_its_result_and_reaches_the_handler();
    void a_succeeding_worker_delivers_its_result();
    void a_failing_handler_is_swallowed();
};

void TestFailureHook::a_failing_worker_ends_without_its_result_and_reaches_the_handler() {
    std::atomic<int> calls{0};
    std::string seen;
    auto previous = quillora::set_failure_handler([&](std::exception_ptr failure) {
        seen = quillora::describe_failure(failure);
        ++calls;
    });
    FailingThread thread;
    QSignalSpy done(&thread, &FailingThread::done);
    QSignalSpy finished(&thread, &QThread::finished);
    thread.start();
    QVERIFY(finished.wait(5000));
    quillora::set_failure_handler(previous);

    QCOMPARE(done.count(), 0);
    QCOMPARE(calls.load(), 1);
    QVERIFY(seen.find("disk full") != std::string::npos);
}

void TestFailureHook::a_succeeding_worker_delivers_its_result() {
    SucceedingThread thread;
    QSignalSpy done(&thread, &SucceedingThread::done);
    thread.start();
    QVERIFY(done.wait(5000));
    QCOMPARE(done.first().first().toInt(), 42);
    thread.wait();
}

void TestFailureHook::a_failing_handler_is_swallowed() {
    auto previous = quillora::set_failure_handler([](std::exception_ptr) { throw std::runtime_error("boom"); });
    QVERIFY(!quillora::run_guarded([] { throw quillora::Error("first"); }));
    quillora::set_failure_handler(previous);
}

QTEST_GUILESS_MAIN(TestFailureHook)
#include "test_failure_hook.moc"
