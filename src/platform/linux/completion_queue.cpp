#include "platform/linux/completion_queue.h"

#include "core/failure_hook.h"

namespace quillora::platform::pulse {

CompletionQueue::CompletionQueue() : thread_([this] { run(); }) {}

CompletionQueue::~CompletionQueue() {
    {
        std::lock_guard lock(lock_);
        closing_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void CompletionQueue::post(std::function<void()> job) {
    {
        std::lock_guard lock(lock_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void CompletionQueue::run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(lock_);
            wake_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        run_guarded(job);
    }
}

}  // namespace quillora::platform::pulse
