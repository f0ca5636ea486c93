#pragma once

#include "core/worker_thread.h"

#include <memory>

namespace quillora {

// Lets a worker that may still run outlive the page that started it: the
// thread deletes itself once it has finished (at once when it already has),
// and its signals to the page end with the page. A running thread is never
// destroyed and an owner never waits for one.
void release_when_finished(std::unique_ptr<WorkerThread> thread);

}  // namespace quillora
