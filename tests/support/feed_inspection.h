#pragma once

#include "ui/widgets/chat_feed.h"

#include <QColor>
#include <QPoint>
#include <QSize>
#include <QWidget>

// What page tests read off a shown chat feed, and the settling of the
// events that change it.
namespace quillora::testing {

// Lets posted events, deferred deletions and layout requests run out.
void settle();

// How many of the feed's rows are of type Row, in view or not.
template <class Row>
int count_rows(const ChatFeedWidget& feed) {
    int count = 0;
    for (int i = 0; i < feed.row_count(); ++i) count += feed.row_content(i).type == &Row::staticMetaObject;
    return count;
}

// A feed filling a page under the shared style sheet, as the pages show
// it, shown in a window of its own.
struct FeedOnPage {
    QWidget page;
    ChatFeedWidget* feed;
    explicit FeedOnPage(QSize size = {400, 600});
};

// The text colour and the background colour a widget has once the style
// sheets above it have styled it (its font, too, is then the styled one).
QColor text_colour_of(QWidget* widget);
QColor background_of(QWidget* widget);
// The colour the window shows at `at`, a point in the widget's coordinates.
QColor painted_at(QWidget* widget, QPoint at);

}  // namespace quillora::testing
