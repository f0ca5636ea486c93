#include "ui/guarded_application.h"

#include "core/failure_hook.h"

#include <exception>

namespace quillora {

GuardedApplication::GuardedApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool GuardedApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        report_failure(std::current_exception());
        return false;
    }
}

}  // namespace quillora
