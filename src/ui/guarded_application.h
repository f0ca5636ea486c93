#pragma once

#include <QApplication>

namespace quillora {

// The Qt application whose event delivery never lets a failure cross the
// event loop: whatever an event handler or a slot called from one throws goes
// to the failure handler (the crash reporter), and the event counts as not
// handled. The program goes on.
class GuardedApplication : public QApplication {
    Q_OBJECT
public:
    GuardedApplication(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace quillora
