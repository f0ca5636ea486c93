#include "ui/threads/thread_release.h"

namespace quillora {

void release_when_finished(std::unique_ptr<WorkerThread> thread) {
    if (!thread) return;
    WorkerThread* released = thread.release();
    QObject::connect(released, &QThread::finished, released, &QObject::deleteLater);
    // Finished before the connection was made: no finished signal will come.
    if (released->isFinished() || !released->isRunning()) released->deleteLater();
}

}  // namespace quillora
