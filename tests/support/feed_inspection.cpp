#include "support/feed_inspection.h"

#include "ui/styles/styles.h"

#include <QCoreApplication>
#include <QEvent>
#include <QImage>
#include <QPixmap>
#include <QRect>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

namespace quillora::testing {

void settle() {
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

FeedOnPage::FeedOnPage(QSize size) : feed(new ChatFeedWidget(&page)) {
    page.setStyleSheet(ui::styles::STYLE_SHEET);
    auto* layout = new QVBoxLayout(&page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(feed);
    page.resize(size);
    page.show();
    if (!QTest::qWaitForWindowExposed(&page)) qWarning("The page's window was not shown");
}

QColor text_colour_of(QWidget* widget) {
    widget->ensurePolished();
    return widget->palette().color(widget->foregroundRole());
}

QColor background_of(QWidget* widget) {
    widget->ensurePolished();
    return widget->palette().color(widget->backgroundRole());
}

QColor painted_at(QWidget* widget, QPoint at) {
    // Drawn by the window, so that what shows through a transparent widget is there too.
    QWidget* window = widget->window();
    const QImage image = window->grab(QRect(widget->mapTo(window, at), QSize(1, 1))).toImage();
    return image.pixelColor(0, 0);
}

}  // namespace quillora::testing
