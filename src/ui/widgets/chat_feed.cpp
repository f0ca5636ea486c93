#include "ui/widgets/chat_feed.h"

#include "ui/widgets/feed_style.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QScrollArea>
#include <QScrollBar>
#include <QScopedValueRollback>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

namespace quillora {

namespace {

// Rows per block: an added row costs a layout of its block, plus one cached
// size per block above it.
constexpr int ROWS_PER_BLOCK = 32;

// The least height of a stored session's first screen: a feed not yet laid
// out reports a viewport of a few pixels.
constexpr int FIRST_SCREEN_MIN_PX = 480;

// Blocks of a cleared feed deleted as soon as control returns to the event
// loop; those of a longer feed wait for the slices.
constexpr std::size_t BLOCKS_DELETED_AT_ONCE = 4;
// The part of a slice that deleting a cleared feed's blocks may take.
constexpr int DELETE_SLICE_MS = 5;

// A column that gives every entry its natural height, top down, and
// remembers its height for the last few widths. Two things make a plain box
// layout of many rows slow in a scroll area: it squeezes its entries when it
// is laid out before the scroll area has grown the feed to its new height
// (and then stretches them back), and it remembers its height for one width
// only, while the scroll area asks for two (the viewport's and the size
// hint's), so every row's text is laid out again for each row added. Here an
// entry is moved or resized only when its own height or the width changes,
// and a column whose entries did not change answers from its memory.
class RowColumn : public QVBoxLayout {
public:
    explicit RowColumn(QWidget* parent) : QVBoxLayout(parent) {
        setContentsMargins(0, 0, 0, 0);
        setSpacing(ChatFeedWidget::ITEM_SPACING);
    }

    // Called each time the column has placed its entries.
    std::function<void()> placed;

    void setGeometry(const QRect& rect) override {
        QLayout::setGeometry(rect);
        laid_out_width_ = rect.width();
        int top = rect.top();
        walk(rect.width(), [&](QLayoutItem& entry, int height) {
            if (height < 0) {
                // The trailing stretch takes what room is left.
                entry.setGeometry(QRect(rect.left(), top, rect.width(), std::max(0, rect.bottom() - top)));
            } else {
                entry.setGeometry(QRect(rect.left(), top, rect.width(), height));
            }
        }, &top);
        if (placed) placed();
    }

    int heightForWidth(int width) const override {
        for (const auto& [known_width, height] : heights_)
            if (known_width == width) return height;
        int bottom = 0;
        walk(width, [](QLayoutItem&, int) {}, &bottom);
        if (heights_.size() == REMEMBERED_WIDTHS) heights_.erase(heights_.begin());
        heights_.emplace_back(width, bottom);
        return bottom;
    }

    // Entries are never squeezed: the least height is the natural one.
    int minimumHeightForWidth(int width) const override { return heightForWidth(width); }

    // Once laid out, the width it has: the size hint's height is then asked
    // for that width, which is already known, rather than for a width the
    // column never gets, which would lay every row's text out once more.
    QSize sizeHint() const override {
        QSize hint = QVBoxLayout::sizeHint();
        if (laid_out_width_ > 0) hint.setWidth(laid_out_width_);
        return hint;
    }

    void invalidate() override {
        heights_.clear();
        QVBoxLayout::invalidate();
    }

    // The width a new column will be laid out at, so that its size hint asks
    // for that width from the start.
    void expect_width(int width) { laid_out_width_ = width; }

private:
    static constexpr std::size_t REMEMBERED_WIDTHS = 4;

    static int natural_height(const QLayoutItem& entry, int width) {
        const int wanted = entry.hasHeightForWidth() ? entry.heightForWidth(width) : entry.sizeHint().height();
        const int least = entry.minimumSize().height();
        return std::clamp(wanted, least, std::max(least, entry.maximumSize().height()));
    }

    // Calls `place(entry, height)` for each shown entry top down (height -1
    // for a stretch), advancing `*top` past each entry and the spacing between.
    template <class Place>
    void walk(int width, Place place, int* top) const {
        bool first = true;
        for (int i = 0; i < count(); ++i) {
            QLayoutItem* entry = itemAt(i);
            if (entry->isEmpty()) {
                if (entry->spacerItem()) place(*entry, -1);
                continue;
            }
            if (!first) *top += spacing();
            first = false;
            const int height = natural_height(*entry, width);
            place(*entry, height);
            *top += height;
        }
    }

    mutable std::vector<std::pair<int, int>> heights_;  // (width, height), the latest last
    int laid_out_width_ = 0;
};


QString text_of(const std::string& content) { return QString::fromStdString(content); }

// The key of the group an answer row belongs to.
std::string group_key(const ChatFeedItem& answer) {
    return answer.thread_id && !answer.thread_id->empty() ? *answer.thread_id : answer.id;
}

}  // namespace

class ChatFeedWidget::RowBlock : public QWidget {
public:
    explicit RowBlock(int width, QWidget* parent = nullptr) : QWidget(parent), rows(new RowColumn(this)) {
        rows->expect_width(width);
    }
    RowColumn* const rows;
};

ChatFeedWidget::ChatFeedWidget(QWidget* parent)
    : QWidget(parent),
      _slice_timer(new QTimer(this)),
      _scroll(new QScrollArea),
      _container(new QWidget),
      _layout(new RowColumn(_container)) {
    // Every row takes its looks from this one sheet, by object name.
    setStyleSheet(ui::styles::feed_style());
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    _scroll->setWidgetResizable(true);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll->setStyleSheet(QStringLiteral("QScrollArea { border: none; background: transparent; }"));

    _layout->addStretch();
    _scroll->setWidget(_container);
    outer->addWidget(_scroll);

    QScrollBar* bar = _scroll->verticalScrollBar();
    connect(bar, &QScrollBar::rangeChanged, this, &ChatFeedWidget::_on_range_changed);
    connect(bar, &QScrollBar::valueChanged, this, &ChatFeedWidget::_on_scroll);

    // One slice of a stored session's older rows per turn of the event loop,
    // after the input and paints waiting in it.
    _slice_timer->setInterval(0);
    connect(_slice_timer, &QTimer::timeout, this, &ChatFeedWidget::_run_slice);
    static_cast<RowColumn*>(_layout)->placed = [this] { _keep_rows_in_view(); };
}

TranscriptItem* ChatFeedWidget::add_transcript(const QString& text) {
    auto* item = new TranscriptItem(text);
    _insert_item(item);
    return item;
}

TranscriptItem* ChatFeedWidget::add_transcript_divider(const QString& text) { return add_transcript(text); }

QuestionItem* ChatFeedWidget::add_question(const QString& text) {
    auto* item = new QuestionItem(text);
    _insert_item(item);
    return item;
}

AnswerItem* ChatFeedWidget::add_answer(const std::string& thread_id) {
    return add_query_group(thread_id, QString())->answer_item();
}

QueryGroup* ChatFeedWidget::_build_group(const QString& question_text) {
    auto* group = new QueryGroup;
    if (!question_text.isEmpty()) group->add_question(question_text);
    group->add_answer();
    return group;
}

QueryGroup* ChatFeedWidget::add_query_group(const std::string& thread_id, const QString& question_text) {
    QueryGroup* group = _build_group(question_text);
    _query_groups[thread_id] = group;
    _insert_item(group);
    return group;
}

void ChatFeedWidget::append_answer_delta(const std::string& thread_id, const QString& delta) {
    QueryGroup* group = query_group(thread_id);
    if (!group) return;
    group->answer_item()->append_delta(delta);
    _auto_scroll();
}

void ChatFeedWidget::set_answer_complete(const std::string& thread_id, const std::vector<FileReference>& file_refs) {
    if (QueryGroup* group = query_group(thread_id)) group->answer_item()->set_complete(file_refs);
}

void ChatFeedWidget::update_status(const std::string& thread_id, const QString& text) {
    if (QueryGroup* group = query_group(thread_id)) group->update_status(text);
}

void ChatFeedWidget::remove_status(const std::string& thread_id) {
    if (QueryGroup* group = query_group(thread_id)) group->remove_status();
}

ToolCallItem* ChatFeedWidget::add_tool_call(const std::string& thread_id, const ToolCallDetail& detail) {
    QueryGroup* group = query_group(thread_id);
    return group ? group->add_tool_call(detail) : nullptr;
}

StatusItem* ChatFeedWidget::add_status(const QString& text) {
    auto* item = new StatusItem(text);
    _insert_item(item);
    return item;
}

FeedbackItem* ChatFeedWidget::add_feedback_item() {
    auto* item = new FeedbackItem;
    _insert_item(item);
    return item;
}

ExportItem* ChatFeedWidget::add_export_item() {
    auto* item = new ExportItem;
    _insert_item(item);
    return item;
}

void ChatFeedWidget::clear_feed() {
    _unbuilt.clear();
    _row_in_view = nullptr;
    std::size_t taken = 0;
    while (_layout->count() > 1) {
        QLayoutItem* entry = _layout->takeAt(0);
        if (QWidget* block = entry->widget()) {
            // Hidden at once, so nothing of the old feed shows beside the new one.
            block->hide();
            if (++taken <= BLOCKS_DELETED_AT_ONCE) {
                block->deleteLater();
            } else {
                _discarded.emplace_back(block);
            }
        }
        delete entry;
    }
    _query_groups.clear();
    if (_discarded.empty()) {
        _slice_timer->stop();
    } else {
        _slice_timer->start();
    }
}

std::vector<ChatFeedWidget::StoredRow> ChatFeedWidget::_rows_to_build(const std::vector<ChatFeedItem>& items) {
    std::vector<StoredRow> rows;
    rows.reserve(items.size());
    const auto stored_answer = [&rows](const ChatFeedItem& answer, const std::string& question_text) {
        rows.push_back({.kind = StoredRow::Kind::GROUP, .text = answer.content, .question = question_text,
                        .key = group_key(answer)});
    };
    for (std::size_t i = 0; i < items.size();) {
        const ChatFeedItem& row = items[i];
        switch (row.item_type) {
            case FeedItemType::TRANSCRIPT:
                rows.push_back({.kind = StoredRow::Kind::TRANSCRIPT, .text = row.content});
                ++i;
                break;
            case FeedItemType::QUESTION:
                ++i;
                if (i < items.size() && items[i].item_type == FeedItemType::ANSWER) {
                    stored_answer(items[i], row.content);
                    ++i;
                } else {
                    rows.push_back({.kind = StoredRow::Kind::LONE_QUESTION, .text = row.content});
                }
                break;
            case FeedItemType::ANSWER:
                stored_answer(row, {});
                ++i;
                break;
            case FeedItemType::STATUS:
                ++i;
                break;
        }
    }
    return rows;
}

void ChatFeedWidget::load_from_items(const std::vector<ChatFeedItem>& items) {
    clear_feed();
    _unbuilt = _rows_to_build(items);
    for (int left = _first_screen_height(); loading() && left > 0;) left -= _build_older_rows(left, 0);
    if (loading()) _slice_timer->start();
}

int ChatFeedWidget::_first_screen_height() {
    // A page that has just shown the feed lays it out on the next turn of
    // the event loop; laid out now, the rows are built at their width.
    if (isVisible()) {
        std::vector<QWidget*> ancestors;
        for (QWidget* widget = this; widget; widget = widget->isWindow() ? nullptr : widget->parentWidget())
            ancestors.push_back(widget);
        for (auto widget = ancestors.rbegin(); widget != ancestors.rend(); ++widget)
            if (QLayout* layout = (*widget)->layout()) layout->activate();
    }
    return std::max(_scroll->viewport()->height(), FIRST_SCREEN_MIN_PX);
}

void ChatFeedWidget::_run_slice() {
    QElapsedTimer clock;
    clock.start();
    _delete_discarded_blocks(DELETE_SLICE_MS);
    if (loading()) _build_older_rows(0, std::max<int>(1, LOAD_SLICE_MS - static_cast<int>(clock.elapsed())));
    if (!loading() && _discarded.empty()) _slice_timer->stop();
}

void ChatFeedWidget::_delete_discarded_blocks(int budget_ms) {
    QElapsedTimer clock;
    clock.start();
    while (!_discarded.empty() && clock.elapsed() < budget_ms) {
        delete _discarded.back().data();
        _discarded.pop_back();
    }
}

int ChatFeedWidget::_build_older_rows(int fill_px, int budget_ms) {
    QElapsedTimer clock;
    clock.start();
    const int width = _container->width();
    // The block is not shown while its rows go in, so they are styled and
    // laid out together when it is, rather than each on a turn of its own.
    auto* block = new RowBlock(width, _container);
    int height = 0;
    while (loading() && block->rows->count() < ROWS_PER_BLOCK) {
        QWidget* row = _build_stored_row(_unbuilt.back());
        _unbuilt.pop_back();
        row->resize(width, row->height());
        block->rows->insertWidget(0, row);
        row->ensurePolished();
        // An answer not yet shown reports less than its height, so a block
        // meant to fill a height may get more rows than it needs.
        height += ITEM_SPACING + (row->hasHeightForWidth() ? row->heightForWidth(width) : row->sizeHint().height());
        if (fill_px > 0 ? height >= fill_px : clock.elapsed() >= budget_ms) break;
    }
    block->resize(width, height);
    _layout->insertWidget(0, block);
    block->show();
    // Shown answers fit their heights a turn later; fitted now, they are
    // never painted cut off, and the block's height is what it shows.
    for (AnswerItem* answer : block->findChildren<AnswerItem*>()) answer->fit_height();
    // Their groups and the block lay out again on the layout requests the
    // new heights posted.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    return block->rows->heightForWidth(width);
}

QWidget* ChatFeedWidget::_build_stored_row(const StoredRow& row) {
    switch (row.kind) {
        case StoredRow::Kind::TRANSCRIPT: return new TranscriptItem(text_of(row.text));
        case StoredRow::Kind::LONE_QUESTION: return new QuestionItem(text_of(row.text));
        case StoredRow::Kind::GROUP: break;
    }
    QueryGroup* group = _build_group(text_of(row.question));
    group->answer_item()->set_stored_text(text_of(row.text));
    // Built newest first: a group already under the key is the later one.
    _query_groups.try_emplace(row.key, group);
    return group;
}

std::vector<QWidget*> ChatFeedWidget::items() const {
    std::vector<QWidget*> rows;
    for (int b = 0; b < _layout->count(); ++b) {
        const auto* block = static_cast<RowBlock*>(_layout->itemAt(b)->widget());
        if (!block) continue;
        for (int r = 0; r < block->rows->count(); ++r)
            if (QWidget* row = block->rows->itemAt(r)->widget()) rows.push_back(row);
    }
    return rows;
}

QueryGroup* ChatFeedWidget::query_group(const std::string& thread_id) const {
    const auto found = _query_groups.find(thread_id);
    return found == _query_groups.end() ? nullptr : found->second.data();
}

void ChatFeedWidget::_insert_item(QWidget* widget) {
    // A row made without a parent has a window's default size; at the feed's
    // width from the start, its text is laid out once, not first at a width
    // it never gets.
    widget->resize(_container->width(), widget->height());
    block_with_room()->rows->addWidget(widget);
    _auto_scroll();
}

ChatFeedWidget::RowBlock* ChatFeedWidget::block_with_room() {
    const int blocks = _layout->count() - 1;  // the stretch is last
    if (blocks > 0) {
        auto* last = static_cast<RowBlock*>(_layout->itemAt(blocks - 1)->widget());
        if (last->rows->count() < ROWS_PER_BLOCK) return last;
    }
    auto* block = new RowBlock(_container->width());
    block->resize(_container->width(), 0);
    _layout->insertWidget(blocks, block);
    return block;
}

void ChatFeedWidget::_auto_scroll() {
    if (_user_scrolled_up) return;
    QScrollBar* bar = _scroll->verticalScrollBar();
    bar->setValue(bar->maximum());
}

void ChatFeedWidget::_on_range_changed(int /*min_val*/, int max_val) {
    if (!_user_scrolled_up) {
        _scroll->verticalScrollBar()->setValue(max_val);
    } else {
        _keep_rows_in_view();
    }
}

void ChatFeedWidget::_on_scroll(int value) {
    // Only the user's own scrolling decides whether the feed follows: the
    // feed's move that keeps a row in place runs when the rows above have
    // been placed but before the range has grown by their height, and may
    // land near a bottom that is about to move away.
    if (!_keeping_rows_in_view) {
        _user_scrolled_up = value < _scroll->verticalScrollBar()->maximum() - FOLLOW_THRESHOLD_PX;
    }
    _remember_rows_in_view();
}

void ChatFeedWidget::_remember_rows_in_view() {
    if (!_user_scrolled_up) {
        _row_in_view = nullptr;
        return;
    }
    // A row first taken during a load is followed by the next ones after it
    // ends: the answers of the last rows built fit their heights a turn later.
    if (!loading() && !_row_in_view) return;
    const int top = _scroll->verticalScrollBar()->value();
    QWidget* row = _row_at(top);
    if (!row) return;
    _row_in_view = row;
    _row_in_view_offset = top - row->mapTo(_container, QPoint()).y();
}

QWidget* ChatFeedWidget::_row_at(int y) const {
    // The block there, or the one below the gap between two.
    QWidget* block = _container->childAt(_container->width() / 2, y);
    if (!block) block = _container->childAt(_container->width() / 2, y + ITEM_SPACING);
    while (block && block->parentWidget() != _container) block = block->parentWidget();
    if (!block) return nullptr;
    const RowColumn* rows = static_cast<RowBlock*>(block)->rows;
    for (int r = 0; r < rows->count(); ++r) {
        QWidget* row = rows->itemAt(r)->widget();
        if (row && block->y() + row->geometry().bottom() >= y) return row;
    }
    return nullptr;
}

void ChatFeedWidget::_keep_rows_in_view() {
    if (!_row_in_view || !_user_scrolled_up) return;
    QScrollBar* bar = _scroll->verticalScrollBar();
    const int wanted = _row_in_view->mapTo(_container, QPoint()).y() + _row_in_view_offset;
    // Beyond a range that has not grown yet, the move would stop at the
    // bottom and follow it; the range's change moves the view instead.
    if (wanted == bar->value() || wanted > bar->maximum()) return;
    // The move passes through _on_scroll, which takes the same row again.
    const QScopedValueRollback keeping(_keeping_rows_in_view, true);
    bar->setValue(wanted);
}

}  // namespace quillora
