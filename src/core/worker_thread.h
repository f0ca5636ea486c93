#pragma once

#include <QThread>

#include <chrono>

namespace quillora {

// Base of every worker thread: one job per thread, results as queued signals.
// A failure in `work` ends the thread without its result signal and goes to
// the failure handler; it never crosses the event loop. Owners keep the
// thread until `finished` and then `deleteLater` it; a running thread is
// never destroyed.
class WorkerThread : public QThread {
    Q_OBJECT
public:
    // A job ends by itself and is asked to stop at quit. A thread that serves
    // the whole process (the event loop of the network or of the keychain)
    // runs until its owner quits it at the end of the process.
    enum class Lifetime { job, process };

    explicit WorkerThread(QObject* parent = nullptr) : WorkerThread(Lifetime::job, parent) {}
    explicit WorkerThread(Lifetime lifetime, QObject* parent = nullptr);
    // Waits for the moment between the end of the job and the end of the
    // thread, so an owner that saw the job end may destroy the object at once.
    ~WorkerThread() override;

    // For quitting: asks every started job thread to stop (`request_stop`)
    // and waits until all have ended or `limit` has passed. True when none
    // runs any more, so everything may be destroyed. Threads that serve the
    // whole process are not counted.
    static bool stop_running_workers(std::chrono::milliseconds limit);
    // How many job threads are running (started and not yet ended) now.
    static int running_workers();

protected:
    // The job. Runs on the worker thread.
    virtual void work() = 0;
    // Asks the job to end early; returns at once. By default an interruption
    // request, which jobs that look at isInterruptionRequested() honour.
    virtual void request_stop();

private:
    void run() final;

    const Lifetime lifetime_;
};

}  // namespace quillora
