#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace quillora::platform::pulse {

// One thread that runs completion handlers in the order they were posted, so
// that a handler never runs on the thread that asked for it. Handlers that
// throw are reported to the failure handler; the destructor runs what is
// still queued and joins the thread.
class CompletionQueue {
public:
    CompletionQueue();
    ~CompletionQueue();
    CompletionQueue(const CompletionQueue&) = delete;
    CompletionQueue& operator=(const CompletionQueue&) = delete;

    void post(std::function<void()> job);

private:
    void run();

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool closing_ = false;
    std::thread thread_;
};

}  // namespace quillora::platform::pulse
