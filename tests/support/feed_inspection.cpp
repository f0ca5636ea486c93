#include "support/feed_inspection.h"

#include "ui/styles/styles.h"

#include <QCoreApplication>
#include <QEvent>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QRect>
#include <QScrollArea>
#include <QScrollBar>
#include <QStringList>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>
#include <QWidgetItem>

#include <algorithm>

namespace quillora::testing {

void settle() {
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

int top_of(QWidget* row, const ChatFeedWidget& feed) { return row->mapTo(feed.scroll_area()->widget(), QPoint()).y(); }

int natural_height(QWidget* widget, int width) {
    const QWidgetItem entry(widget);
    const int wanted = entry.hasHeightForWidth() ? entry.heightForWidth(width) : entry.sizeHint().height();
    return std::clamp(wanted, entry.minimumSize().height(),
                      std::max(entry.minimumSize().height(), entry.maximumSize().height()));
}

bool rows_in_view_right(const ChatFeedWidget& feed) {
    QWidget* container = feed.scroll_area()->widget();
    const int top = feed.scroll_area()->verticalScrollBar()->value();
    const int bottom = top + feed.scroll_area()->viewport()->height();
    int shown = 0;
    int last_bottom = -1;
    for (QWidget* row : feed.items()) {
        const int row_top = top_of(row, feed);
        if (row_top + row->height() < top || row_top > bottom) continue;
        ++shown;
        if (row->width() != container->width() || row->height() != natural_height(row, row->width())) return false;
        if (last_bottom >= 0 && row_top != last_bottom + ChatFeedWidget::ITEM_SPACING) return false;
        last_bottom = row_top + row->height();
    }
    return shown > 0;
}

QWidget* row_at_view_top(const ChatFeedWidget& feed) {
    const int top = feed.scroll_area()->verticalScrollBar()->value();
    for (QWidget* row : feed.items())
        if (top_of(row, feed) + row->height() > top) return row;
    return nullptr;
}

QString shown_text(QWidget* row) {
    QStringList texts;
    for (const QLabel* label : row->findChildren<QLabel*>()) texts << label->text();
    for (const AnswerItem* answer : row->findChildren<AnswerItem*>()) texts << answer->get_text();
    if (auto* answer = qobject_cast<AnswerItem*>(row)) texts << answer->get_text();
    return texts.join(QLatin1Char(' '));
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
