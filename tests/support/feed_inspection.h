#pragma once

#include "ui/widgets/chat_feed.h"

// What page tests read off a shown chat feed, and the settling of the
// events that change it.
namespace quillora::testing {

// Lets posted events, deferred deletions and layout requests run out.
void settle();

// How many of the feed's rows are of type Row.
template <class Row>
int count_rows(const ChatFeedWidget& feed) {
    int count = 0;
    for (QWidget* row : feed.items()) count += qobject_cast<Row*>(row) != nullptr;
    return count;
}

}  // namespace quillora::testing
