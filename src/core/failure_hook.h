#pragma once

#include <exception>
#include <functional>
#include <string>

// Where failures that nobody caught end up: a worker thread's run, a slot
// called from the event loop, and main all hand what escapes to the one
// installed handler (the crash reporter, once it is installed). Nothing may
// let an exception cross a Qt event loop or a framework thread.
namespace quillora {

using FailureHandler = std::function<void(std::exception_ptr)>;

// Installs the handler and returns the one it replaces. Thread-safe.
FailureHandler set_failure_handler(FailureHandler handler);

// Hands a caught failure to the installed handler; without one, its message
// goes to standard error. Never throws.
void report_failure(std::exception_ptr failure) noexcept;

// Runs `body`, handing anything it throws to report_failure. Returns false
// when it threw.
bool run_guarded(const std::function<void()>& body) noexcept;

// A short description of a failure for logs and reports: its type and message.
std::string describe_failure(std::exception_ptr failure);

}  // namespace quillora
