#include "core/failure_hook.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <typeinfo>

namespace quillora {
namespace {

std::mutex& handler_mutex() {
    static std::mutex mutex;
    return mutex;
}

FailureHandler& installed_handler() {
    static FailureHandler handler;
    return handler;
}

}  // namespace

FailureHandler set_failure_handler(FailureHandler handler) {
    std::lock_guard lock(handler_mutex());
    FailureHandler previous = std::move(installed_handler());
    installed_handler() = std::move(handler);
    return previous;
}

std::string describe_failure(std::exception_ptr failure) {
    if (!failure) return "unknown failure";
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return std::string(typeid(error).name()) + ": " + error.what();
    } catch (...) {
        return "non-standard exception";
    }
}

void report_failure(std::exception_ptr failure) noexcept {
    FailureHandler handler;
    {
        std::lock_guard lock(handler_mutex());
        handler = installed_handler();
    }
    try {
        if (handler) {
            handler(failure);
            return;
        }
        std::fprintf(stderr, "quillora: uncaught failure: %s\n", describe_failure(failure).c_str());
    } catch (...) {
        std::fprintf(stderr, "quillora: the failure handler failed\n");
    }
}

bool run_guarded(const std::function<void()>& body) noexcept {
    try {
        body();
        return true;
    } catch (...) {
        report_failure(std::current_exception());
        return false;
    }
}

}  // namespace quillora
