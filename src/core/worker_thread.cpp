#include "core/worker_thread.h"

#include "core/failure_hook.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>

namespace quillora {
namespace {

// Every job thread that exists. A thread is in the set from its construction
// to its destruction, so every member is alive while the lock is held.
struct Workers {
    std::mutex lock;
    std::condition_variable job_ended;
    std::set<WorkerThread*> all;
};

Workers& workers() {
    static Workers registry;
    return registry;
}

constexpr std::chrono::milliseconds RECHECK{20};

}  // namespace

WorkerThread::WorkerThread(Lifetime lifetime, QObject* parent) : QThread(parent), lifetime_(lifetime) {
    if (lifetime_ != Lifetime::job) return;
    std::lock_guard guard(workers().lock);
    workers().all.insert(this);
}

WorkerThread::~WorkerThread() {
    if (lifetime_ == Lifetime::job) {
        std::lock_guard guard(workers().lock);
        workers().all.erase(this);
    }
    wait();
}

void WorkerThread::run() {
    run_guarded([this] { work(); });
    if (lifetime_ == Lifetime::job) workers().job_ended.notify_all();
}

void WorkerThread::request_stop() { requestInterruption(); }

bool WorkerThread::stop_running_workers(std::chrono::milliseconds limit) {
    Workers& registry = workers();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock guard(registry.lock);
    for (WorkerThread* worker : registry.all) {
        if (worker->isRunning()) worker->request_stop();
    }
    // A thread counts as running from start() until Qt has ended it, which
    // is a moment after its job returned: look again now and then.
    const auto none_running = [&registry] {
        return std::none_of(registry.all.begin(), registry.all.end(),
                            [](const WorkerThread* worker) { return worker->isRunning(); });
    };
    while (!none_running()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        registry.job_ended.wait_for(guard, std::min<std::chrono::steady_clock::duration>(deadline - now, RECHECK));
    }
    return true;
}

int WorkerThread::running_workers() {
    Workers& registry = workers();
    std::lock_guard guard(registry.lock);
    return static_cast<int>(std::count_if(registry.all.begin(), registry.all.end(),
                                          [](const WorkerThread* worker) { return worker->isRunning(); }));
}

}  // namespace quillora
