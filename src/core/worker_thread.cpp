#include "core/worker_thread.h"

#include "core/failure_hook.h"

namespace quillora {

void WorkerThread::run() {
    run_guarded([this] { work(); });
}

}  // namespace quillora
