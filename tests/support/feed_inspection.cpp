#include "support/feed_inspection.h"

#include <QCoreApplication>
#include <QEvent>

namespace quillora::testing {

void settle() {
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

}  // namespace quillora::testing
