#pragma once

#include <QThread>

namespace quillora {

// Base of every worker thread: one job per thread, results as queued signals.
// A failure in `work` ends the thread without its result signal and goes to
// the failure handler; it never crosses the event loop. Owners keep the
// thread until `finished` and then `deleteLater` it; a running thread is
// never destroyed.
class WorkerThread : public QThread {
    Q_OBJECT
public:
    using QThread::QThread;

protected:
    // The job. Runs on the worker thread.
    virtual void work() = 0;

private:
    void run() final;
};

}  // namespace quillora
