#include "core/worker_thread.h"

#include "core/failure_hook.h"

#include <condition_variable>
#include <mutex>
#include <set>

namespace quillora {
namespace {

// The workers whose job is running. A worker is in the set only while its
// run() runs, and a running worker is never destroyed, so every member is alive.
struct RunningWorkers {
    std::mutex lock;
    std::condition_variable changed;
    std::set<WorkerThread*> workers;
};

RunningWorkers& running() {
    static RunningWorkers workers;
    return workers;
}

}  // namespace

WorkerThread::~WorkerThread() { wait(); }

void WorkerThread::run() {
    RunningWorkers& registry = running();
    {
        std::lock_guard guard(registry.lock);
        registry.workers.insert(this);
    }
    run_guarded([this] { work(); });
    {
        std::lock_guard guard(registry.lock);
        registry.workers.erase(this);
    }
    registry.changed.notify_all();
}

void WorkerThread::request_stop() { requestInterruption(); }

bool WorkerThread::stop_running_workers(std::chrono::milliseconds limit) {
    RunningWorkers& registry = running();
    std::unique_lock guard(registry.lock);
    for (WorkerThread* worker : registry.workers) worker->request_stop();
    return registry.changed.wait_for(guard, limit, [&registry] { return registry.workers.empty(); });
}

int WorkerThread::running_workers() {
    RunningWorkers& registry = running();
    std::lock_guard guard(registry.lock);
    return static_cast<int>(registry.workers.size());
}

}  // namespace quillora
