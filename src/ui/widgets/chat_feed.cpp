#include "ui/widgets/chat_feed.h"

#include "ui/widgets/feed_style.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QLabel>
#include <QLayout>
#include <QScopedValueRollback>
#include <QScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidgetItem>

#include <algorithm>
#include <bit>
#include <limits>
#include <utility>

namespace quillora {

namespace {

// Rows within this many screens above and below the view have widgets, so a
// scroll by a screen shows rows already made; widgets of rows further than
// twice as far are dropped.
constexpr int NEAR_VIEW_SCREENS = 1;
constexpr int KEPT_SCREENS = 2;

// The least height of the view the feed makes rows for: a feed not yet laid
// out reports a viewport of a few pixels.
constexpr int LEAST_VIEW_PX = 480;

// Widgets of a cleared feed deleted as soon as control returns to the event
// loop; those of a longer feed wait for the slices.
constexpr std::size_t WIDGETS_DELETED_AT_ONCE = 64;
// The part of a slice that deleting a cleared feed's widgets may take.
constexpr int DELETE_SLICE_MS = 5;

// The estimate of a row never measured: a line or a paragraph of its text
// per so many characters, at about this many pixels a line, and the room
// around a row's lines.
constexpr int ESTIMATED_CHARS_PER_LINE = 60;
constexpr int ESTIMATED_LINE_PX = 17;
constexpr int ESTIMATED_ROW_MARGINS_PX = 10;
constexpr int ESTIMATED_GROUP_MARGINS_PX = 40;

// Passes over the view before placing gives up on heights that keep
// changing (an answer that fits itself anew with every width it gets).
constexpr int PLACING_PASSES = 4;

QString text_of(const std::string& content) { return QString::fromStdString(content); }

// The key of the group an answer row belongs to.
std::string group_key(const ChatFeedItem& answer) {
    return answer.thread_id && !answer.thread_id->empty() ? *answer.thread_id : answer.id;
}

// Lays out the widget's own layouts, the innermost first, so that a change
// inside (an answer that fitted its height) shows in its size at once rather
// than a turn later.
void settle_layouts(QWidget* widget) {
    for (QObject* child : widget->children())
        if (child->isWidgetType()) settle_layouts(static_cast<QWidget*>(child));
    if (QLayout* layout = widget->layout()) layout->activate();
}

// The height a row's widget takes at `width`, as a box layout would give it.
int natural_height(QWidget* widget, int width) {
    const QWidgetItem entry(widget);
    const int wanted = entry.hasHeightForWidth() ? entry.heightForWidth(width) : entry.sizeHint().height();
    const int least = entry.minimumSize().height();
    return std::clamp(wanted, least, std::max(least, entry.maximumSize().height()));
}

int estimated_lines(const QString& text) {
    int lines = 0;
    for (const QStringView piece : QStringView(text).split(u'\n'))
        if (!piece.trimmed().isEmpty()) lines += 1 + static_cast<int>(piece.size()) / ESTIMATED_CHARS_PER_LINE;
    return lines;
}

}  // namespace

// --- The rows' offsets ---

// Each row's height with the spacing below it, summed in a Fenwick tree: a
// row's top, the row at a height, a new height and a new row at the end all
// take a time that grows with the logarithm of the rows.
class ChatFeedWidget::RowOffsets {
public:
    void assign(std::vector<int> sizes) {
        sizes_ = std::move(sizes);
        tree_.assign(sizes_.size() + 1, 0);
        for (std::size_t i = 1; i <= sizes_.size(); ++i) {
            tree_[i] += sizes_[i - 1];
            const std::size_t parent = i + lowest_bit(i);
            if (parent < tree_.size()) tree_[parent] += tree_[i];
        }
    }
    void push_back(int size) {
        const std::size_t i = sizes_.size() + 1;
        sizes_.push_back(size);
        // The new node covers the rows (i - lowest_bit(i), i].
        tree_.push_back(size + top(i - 1) - top(i - lowest_bit(i)));
    }
    void set(std::size_t row, int size) {
        const int change = size - sizes_[row];
        sizes_[row] = size;
        for (std::size_t i = row + 1; i < tree_.size(); i += lowest_bit(i)) tree_[i] += change;
    }
    void clear() {
        sizes_.clear();
        tree_.assign(1, 0);
    }
    std::size_t count() const { return sizes_.size(); }
    int size_of(std::size_t row) const { return sizes_[row]; }
    const std::vector<int>& sizes() const { return sizes_; }
    // The sum of the sizes of the rows above `row`.
    int top(std::size_t row) const {
        int sum = 0;
        for (std::size_t i = row; i > 0; i -= lowest_bit(i)) sum += tree_[i];
        return sum;
    }
    int total() const { return top(sizes_.size()); }
    // The row whose span holds `y`: the last row whose top is at most `y`.
    std::size_t row_at(int y) const {
        std::size_t row = 0;
        int below = y;
        for (std::size_t step = std::bit_floor(tree_.size()); step > 0; step /= 2) {
            const std::size_t next = row + step;
            if (next < tree_.size() && tree_[next] <= below) {
                row = next;
                below -= tree_[next];
            }
        }
        return std::min(row, sizes_.empty() ? 0 : sizes_.size() - 1);
    }

private:
    static std::size_t lowest_bit(std::size_t i) { return i & (~i + 1); }
    std::vector<int> sizes_;
    std::vector<int> tree_ = std::vector<int>(1, 0);
};

// --- The container's layout ---

// Holds no items: it tells the scroll area the height of all rows, and
// places the widgets each time the container changes size or a row's widget
// wants another size.
class ChatFeedWidget::Column : public QLayout {
public:
    Column(ChatFeedWidget& feed, QWidget* container) : QLayout(container), feed_(feed) {
        setContentsMargins(0, 0, 0, 0);
        setSizeConstraint(QLayout::SetNoConstraint);
    }
    void addItem(QLayoutItem* item) override { delete item; }
    int count() const override { return 0; }
    QLayoutItem* itemAt(int) const override { return nullptr; }
    QLayoutItem* takeAt(int) override { return nullptr; }
    Qt::Orientations expandingDirections() const override { return Qt::Vertical; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int) const override { return feed_._content_height(); }
    QSize minimumSize() const override { return {0, 0}; }
    QSize sizeHint() const override { return {feed_._width, feed_._content_height()}; }
    void setGeometry(const QRect& rect) override {
        QLayout::setGeometry(rect);
        feed_._place_rows();
    }

private:
    ChatFeedWidget& feed_;
};

// --- Rows ---

std::optional<int> ChatFeedWidget::Row::height_at(int width) const {
    for (std::size_t i = 0; i < widths.size(); ++i)
        if (widths[i] == width) return heights[i];
    return std::nullopt;
}

void ChatFeedWidget::Row::remember(int width, int height) {
    if (widths[0] == width) {
        // The row changed at this width (an answer grew): what it measured
        // at another width is no longer what it shows there.
        if (heights[0] != height) widths[1] = 0;
        heights[0] = height;
        return;
    }
    if (widths[1] == width && heights[1] == height) std::swap(widths[0], widths[1]), std::swap(heights[0], heights[1]);
    else {
        widths[1] = widths[0];
        heights[1] = heights[0];
        widths[0] = width;
        heights[0] = height;
    }
}

ChatFeedWidget::ChatFeedWidget(QWidget* parent)
    : QWidget(parent),
      _offsets(std::make_unique<RowOffsets>()),
      _slice_timer(new QTimer(this)),
      _scroll(new QScrollArea),
      _container(new QWidget),
      _layout(new Column(*this, _container)) {
    // Every row takes its looks from this one sheet, by object name.
    setStyleSheet(ui::styles::feed_style());
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    _scroll->setWidgetResizable(true);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll->setStyleSheet(QStringLiteral("QScrollArea { border: none; background: transparent; }"));
    _scroll->setWidget(_container);
    outer->addWidget(_scroll);
    // Under the container, so that it takes the very sheets the rows take.
    _transcript_heights = std::make_unique<TranscriptHeights>(_container);

    QScrollBar* bar = _scroll->verticalScrollBar();
    connect(bar, &QScrollBar::rangeChanged, this, &ChatFeedWidget::_on_range_changed);
    connect(bar, &QScrollBar::valueChanged, this, &ChatFeedWidget::_on_scroll);

    // One slice of background work per turn of the event loop, after the
    // input and paints waiting in it.
    _slice_timer->setInterval(0);
    connect(_slice_timer, &QTimer::timeout, this, &ChatFeedWidget::_run_slice);
}

ChatFeedWidget::~ChatFeedWidget() {
    // The rows go before their widgets, whose deletion then finds none.
    _row_of.clear();
    _with_widgets.clear();
    _relaid.clear();
    _query_groups.clear();
    _rows.clear();
    delete _scroll;
}

TranscriptItem* ChatFeedWidget::add_transcript(const QString& text) {
    return static_cast<TranscriptItem*>(
        _add_row(Row{.kind = Kind::TRANSCRIPT, .text = text}, new TranscriptItem(text, _container)));
}

TranscriptItem* ChatFeedWidget::add_transcript_divider(const QString& text) { return add_transcript(text); }

QuestionItem* ChatFeedWidget::add_question(const QString& text) {
    return static_cast<QuestionItem*>(_add_row(Row{.kind = Kind::QUESTION, .text = text}, new QuestionItem(text, _container)));
}

AnswerItem* ChatFeedWidget::add_answer(const std::string& thread_id) {
    return add_query_group(thread_id, QString())->answer_item();
}

QueryGroup* ChatFeedWidget::_build_group(const QString& question_text) {
    auto* group = new QueryGroup(_container);
    if (!question_text.isEmpty()) group->add_question(question_text);
    group->add_answer();
    return group;
}

QueryGroup* ChatFeedWidget::add_query_group(const std::string& thread_id, const QString& question_text) {
    QueryGroup* group = _build_group(question_text);
    _query_groups[thread_id] = _rows.size();
    // The question still reports into it: the group keeps its widget.
    _add_row(Row{.kind = Kind::GROUP, .kept = true, .key = thread_id}, group);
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
    return static_cast<StatusItem*>(_add_row(Row{.kind = Kind::STATUS, .text = text}, new StatusItem(text, _container)));
}

FeedbackItem* ChatFeedWidget::add_feedback_item() {
    auto* item = new FeedbackItem(_container);
    // The row removes itself once it has faded; the rows below close up.
    connect(item, &QObject::destroyed, this, &ChatFeedWidget::_forget_row_of);
    return static_cast<FeedbackItem*>(_add_row(Row{.kind = Kind::FEEDBACK, .kept = true}, item));
}

ExportItem* ChatFeedWidget::add_export_item() {
    return static_cast<ExportItem*>(_add_row(Row{.kind = Kind::EXPORT, .kept = true}, new ExportItem(_container)));
}

QWidget* ChatFeedWidget::_add_row(Row row, QWidget* widget) {
    const std::size_t index = _rows.size();
    const int estimate = _estimate(row);
    _rows.push_back(std::move(row));
    _offsets->push_back(estimate + ITEM_SPACING);
    _attach(index, widget);
    {
        // Showing the widget lays the container out, which must not drop the
        // row before it is measured.
        const QScopedValueRollback guard(_placing, true);
        // At its place and the feed's width from the start, the row's text is
        // laid out once, not first at a width it never gets.
        widget->setGeometry(0, _offsets->top(index), std::max(_width, 1), estimate);
        widget->show();
    }
    if (_width > 0) _set_height(index, _widget_height(index));
    _insert_item(widget);
    return widget;
}

void ChatFeedWidget::_attach(std::size_t index, QWidget* widget) {
    _rows[index].widget = widget;
    _with_widgets.insert(index);
    _row_of[widget] = index;
    widget->installEventFilter(this);
}

void ChatFeedWidget::_insert_item(QWidget* /*widget*/) {
    _place_rows();
    _update_scroll_range();
    _auto_scroll();
}

void ChatFeedWidget::_update_scroll_range() {
    // The scroll area learns the new height now rather than a turn later, so
    // that a feed following its bottom shows the new row when control
    // returns to the event loop.
    QCoreApplication::sendPostedEvents(_scroll, QEvent::LayoutRequest);
}

void ChatFeedWidget::clear_feed() {
    _measuring = false;
    _pending_anchor.reset();
    std::vector<QWidget*> widgets;
    for (const std::size_t row : _with_widgets)
        if (QWidget* widget = _rows[row].widget) widgets.push_back(widget);
    // The rows go first: the deletions below then find none to remove.
    _rows.clear();
    _offsets->clear();
    _query_groups.clear();
    _with_widgets.clear();
    _row_of.clear();
    _relaid.clear();
    _moved_from = 0;
    for (QWidget* widget : widgets) _discard(widget);
    _report_content_height();
    if (!_discarded.empty()) _slice_timer->start();
}

void ChatFeedWidget::_discard(QWidget* widget) {
    widget->removeEventFilter(this);
    // Hidden at once, so nothing of it shows beside what follows.
    widget->hide();
    if (_discarded.size() < WIDGETS_DELETED_AT_ONCE) {
        widget->deleteLater();
    } else {
        _discarded.emplace_back(widget);
    }
}

std::vector<ChatFeedWidget::Row> ChatFeedWidget::_rows_to_build(const std::vector<ChatFeedItem>& items) {
    std::vector<Row> rows;
    rows.reserve(items.size());
    const auto stored_answer = [&rows](const ChatFeedItem& answer, const std::string& question_text) {
        rows.push_back(Row{.kind = Kind::GROUP,
                           .text = text_of(answer.content),
                           .question = text_of(question_text),
                           .key = group_key(answer)});
    };
    for (std::size_t i = 0; i < items.size();) {
        const ChatFeedItem& row = items[i];
        switch (row.item_type) {
            case FeedItemType::TRANSCRIPT:
                rows.push_back(Row{.kind = Kind::TRANSCRIPT, .text = text_of(row.content)});
                ++i;
                break;
            case FeedItemType::QUESTION:
                ++i;
                if (i < items.size() && items[i].item_type == FeedItemType::ANSWER) {
                    stored_answer(items[i], row.content);
                    ++i;
                } else {
                    rows.push_back(Row{.kind = Kind::QUESTION, .text = text_of(row.content)});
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
    _rows = _rows_to_build(items);
    _index_groups();
    std::vector<int> sizes;
    sizes.reserve(_rows.size());
    for (const Row& row : _rows) sizes.push_back(_estimate(row) + ITEM_SPACING);
    _offsets->assign(std::move(sizes));
    // A page that has just shown the feed lays it out on the next turn of
    // the event loop; laid out now, the rows in view are made at their width.
    _lay_out_ancestors();
    _place_rows();
    _update_scroll_range();
    _auto_scroll();
    _start_measuring();
}

void ChatFeedWidget::_index_groups() {
    _query_groups.clear();
    // Later groups under the same id replace earlier ones, as when added.
    for (std::size_t i = 0; i < _rows.size(); ++i)
        if (_rows[i].kind == Kind::GROUP) _query_groups[_rows[i].key] = i;
}

void ChatFeedWidget::_forget_row_of(QObject* deleted) {
    // A rating row that faded out has deleted itself; its row goes, and the
    // rows below move up. (Rows the feed dropped or cleared are gone already.)
    const auto found = _row_of.find(deleted);
    if (found == _row_of.end()) return;
    const std::size_t gone = found->second;
    std::optional<Anchor> anchor = _anchor();
    if (anchor && anchor->row > gone) --anchor->row;
    std::vector<int> sizes = _offsets->sizes();
    sizes.erase(sizes.begin() + static_cast<std::ptrdiff_t>(gone));
    _rows.erase(_rows.begin() + static_cast<std::ptrdiff_t>(gone));
    _offsets->assign(std::move(sizes));
    _index_groups();
    _index_widgets();
    _pending_anchor.reset();
    _moved_from = 0;
    _place_rows();
    if (anchor && anchor->row < _rows.size()) _keep(anchor);
}

void ChatFeedWidget::_index_widgets() {
    _with_widgets.clear();
    _row_of.clear();
    _relaid.clear();
    for (std::size_t i = 0; i < _rows.size(); ++i) {
        if (!_rows[i].widget) continue;
        _with_widgets.insert(i);
        _row_of[_rows[i].widget] = i;
    }
}

ChatFeedWidget::RowContent ChatFeedWidget::row_content(int index) const {
    const Row& row = _rows.at(static_cast<std::size_t>(index));
    RowContent content{.text = row.text, .key = row.key};
    switch (row.kind) {
        case Kind::TRANSCRIPT: content.type = &TranscriptItem::staticMetaObject; break;
        case Kind::QUESTION: content.type = &QuestionItem::staticMetaObject; break;
        case Kind::STATUS: content.type = &StatusItem::staticMetaObject; break;
        case Kind::FEEDBACK: content.type = &FeedbackItem::staticMetaObject; break;
        case Kind::EXPORT: content.type = &ExportItem::staticMetaObject; break;
        case Kind::GROUP: content.type = &QueryGroup::staticMetaObject; break;
    }
    if (row.kind != Kind::GROUP) return content;
    content.text.clear();
    if (const auto* group = qobject_cast<const QueryGroup*>(row.widget.data())) {
        // A group asked here shows what its question has reported so far.
        const std::vector<QWidget*> parts = group->rows();
        if (const auto* asked = qobject_cast<const QuestionItem*>(parts.front()))
            content.question = asked->text_label()->text();
        content.answer = group->answer_item()->get_text();
        content.answer_complete = group->answer_item()->is_complete();
    } else {
        content.question = row.question;
        content.answer = row.text;
        content.answer_complete = true;
    }
    return content;
}

QWidget* ChatFeedWidget::row_widget(int row) const { return _rows.at(static_cast<std::size_t>(row)).widget; }

std::vector<QWidget*> ChatFeedWidget::items() const {
    std::vector<QWidget*> widgets;
    for (const std::size_t row : _with_widgets)
        if (QWidget* widget = _rows[row].widget) widgets.push_back(widget);
    return widgets;
}

QueryGroup* ChatFeedWidget::query_group(const std::string& thread_id) {
    const auto found = _query_groups.find(thread_id);
    if (found == _query_groups.end()) return nullptr;
    const std::size_t row = found->second;
    // Reached by its thread id, the group may change: it keeps its widget.
    _rows[row].kept = true;
    if (!_rows[row].widget) {
        _make_widget(row);
        if (_width > 0) _set_height(row, _widget_height(row));
        _place_rows();
    }
    return static_cast<QueryGroup*>(_rows[row].widget.data());
}

bool ChatFeedWidget::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::LayoutRequest) {
        if (const auto found = _row_of.find(watched); found != _row_of.end()) _relaid.insert(found->second);
    }
    return QWidget::eventFilter(watched, event);
}

void ChatFeedWidget::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Nothing is measured or placed while the feed is hidden.
    _place_rows();
    if (_measuring) _slice_timer->start();
}

// --- Widgets for the rows near the view ---

void ChatFeedWidget::_place_rows() {
    // Placing moves the view, which asks for placing again; that waits for
    // the pass under way to end.
    if (_placing) {
        _place_again = true;
        return;
    }
    const QScopedValueRollback guard(_placing, true);
    for (int pass = 0; pass < PLACING_PASSES; ++pass) {
        _place_again = false;
        _place_rows_once();
        if (!_place_again) break;
    }
}

void ChatFeedWidget::_place_rows_once() {
    const int width = _container->width();
    // Not laid out yet: the rows are placed when it is.
    if (width <= 0 || !_container->isVisible()) {
        _report_content_height();
        return;
    }
    const std::optional<Anchor> anchor = _anchor();
    if (width != _width) _change_width(width);
    for (int pass = 0; pass < PLACING_PASSES; ++pass) {
        const bool resized = _measure_widgets();
        _keep(anchor);
        const bool made = _make_widgets_near_view();
        _keep(anchor);
        if (!resized && !made) break;
    }
    _drop_widgets_far_from_view(KEPT_SCREENS * _viewport_height());
    _position_widgets();
    _report_content_height();
}

bool ChatFeedWidget::_measure_widgets() {
    bool changed = false;
    const std::set<std::size_t> relaid = std::exchange(_relaid, {});
    for (const std::size_t i : relaid) {
        QWidget* widget = i < _rows.size() ? _rows[i].widget.data() : nullptr;
        // A kept widget far from the view at another width waits for the
        // background measuring.
        if (!widget || widget->width() != _width) continue;
        const int height = _widget_height(i);
        if (height != _offsets->size_of(i) - ITEM_SPACING) {
            _set_height(i, height);
            changed = true;
        }
    }
    return changed;
}

bool ChatFeedWidget::_make_widgets_near_view() {
    const int margin = NEAR_VIEW_SCREENS * _viewport_height();
    const int top = _view_top();
    const auto [first, last] = _rows_between(top - margin, top + _viewport_height() + margin);
    bool changed = false;
    for (std::size_t i = first; i < last; ++i) {
        Row& row = _rows[i];
        if (row.widget && row.widget->width() == _width) continue;
        if (!row.widget) _make_widget(i);
        const int height = _widget_height(i);
        if (height != _offsets->size_of(i) - ITEM_SPACING) {
            _set_height(i, height);
            changed = true;
        }
    }
    return changed;
}

void ChatFeedWidget::_drop_widgets_far_from_view(int keep_px) {
    const int top = _view_top();
    const auto [first, last] = _rows_between(top - keep_px, top + _viewport_height() + keep_px);
    std::vector<std::size_t> far;
    for (const std::size_t i : _with_widgets)
        if ((i < first || i >= last) && !_rows[i].kept) far.push_back(i);
    for (const std::size_t i : far) _drop_widget(i);
}

void ChatFeedWidget::_position_widgets() {
    // Only the rows from the first that moved or changed height.
    for (auto i = _with_widgets.lower_bound(_moved_from); i != _with_widgets.end(); ++i) {
        QWidget* widget = _rows[*i].widget;
        if (!widget) continue;
        const int height = _offsets->size_of(*i) - ITEM_SPACING;
        // A kept widget waiting for its new width keeps the one it has.
        const int width = widget->width() == _width || _rows[*i].height_at(_width) ? _width : widget->width();
        widget->setGeometry(0, _offsets->top(*i), width, height);
    }
    _moved_from = std::numeric_limits<std::size_t>::max();
}

QWidget* ChatFeedWidget::_make_widget(std::size_t index) {
    // Showing the widget lays the container out, which must not drop the
    // row before it is measured.
    const QScopedValueRollback guard(_placing, true);
    Row& row = _rows[index];
    QWidget* widget = nullptr;
    switch (row.kind) {
        case Kind::TRANSCRIPT: widget = new TranscriptItem(row.text, _container); break;
        case Kind::QUESTION: widget = new QuestionItem(row.text, _container); break;
        case Kind::STATUS: widget = new StatusItem(row.text, _container); break;
        case Kind::GROUP: {
            QueryGroup* group = _build_group(row.question);
            group->answer_item()->set_stored_text(row.text);
            widget = group;
            break;
        }
        // Kept from the start; they never lose their widget.
        case Kind::FEEDBACK:
        case Kind::EXPORT: return row.widget;
    }
    _attach(index, widget);
    widget->setGeometry(0, _offsets->top(index), std::max(_width, 1), _offsets->size_of(index) - ITEM_SPACING);
    widget->show();
    return widget;
}

void ChatFeedWidget::_drop_widget(std::size_t index) {
    QWidget* widget = _rows[index].widget;
    _rows[index].widget = nullptr;
    _with_widgets.erase(index);
    _relaid.erase(index);
    _row_of.erase(widget);
    if (!widget) return;
    _discard(widget);
    if (!_discarded.empty()) _slice_timer->start();
}

int ChatFeedWidget::_widget_height(std::size_t index) {
    const QScopedValueRollback guard(_placing, true);
    Row& row = _rows[index];
    QWidget* widget = row.widget;
    if (widget->width() != _width) widget->setGeometry(0, _offsets->top(index), _width, widget->height());
    // A shown answer fits its height a turn later; fitted now, it is never
    // painted cut off and the row's height is what it shows.
    if (auto* group = qobject_cast<QueryGroup*>(widget)) group->answer_item()->fit_height();
    settle_layouts(widget);
    const int height = natural_height(widget, _width);
    row.remember(_width, height);
    return height;
}

void ChatFeedWidget::_set_height(std::size_t row, int height) {
    if (_offsets->size_of(row) == height + ITEM_SPACING) return;
    _offsets->set(row, height + ITEM_SPACING);
    _moved_from = std::min(_moved_from, row);
}

// --- Heights ---

void ChatFeedWidget::_change_width(int width) {
    _width = width;
    // Rows seen at this width before take their height at once; the others
    // keep the one they had until the background measuring reaches them.
    bool unmeasured = false;
    std::vector<int> sizes = _offsets->sizes();
    for (std::size_t i = 0; i < _rows.size(); ++i) {
        if (const std::optional<int> known = _rows[i].height_at(width)) {
            sizes[i] = *known + ITEM_SPACING;
        } else {
            unmeasured = true;
        }
    }
    _offsets->assign(std::move(sizes));
    _moved_from = 0;
    // Widgets far from the view are not laid out at the new width; they go.
    _drop_widgets_far_from_view(NEAR_VIEW_SCREENS * _viewport_height());
    if (unmeasured) _start_measuring();
}

int ChatFeedWidget::_estimate(const Row& row) const {
    if (_width > 0)
        if (const std::optional<int> known = row.height_at(_width)) return *known;
    switch (row.kind) {
        case Kind::TRANSCRIPT:
        case Kind::QUESTION:
        case Kind::STATUS: return ESTIMATED_ROW_MARGINS_PX + ESTIMATED_LINE_PX * std::max(1, estimated_lines(row.text));
        case Kind::GROUP:
            return ESTIMATED_GROUP_MARGINS_PX + ESTIMATED_LINE_PX * (estimated_lines(row.question) + estimated_lines(row.text));
        case Kind::FEEDBACK:
        case Kind::EXPORT: return ESTIMATED_LINE_PX + ESTIMATED_ROW_MARGINS_PX;
    }
    return ESTIMATED_LINE_PX;
}

void ChatFeedWidget::_start_measuring() {
    if (_rows.empty()) return;
    _measuring = true;
    const std::size_t from = _offsets->row_at(_view_top());
    _measure_down = from;
    _measure_up = static_cast<std::ptrdiff_t>(from) - 1;
    _measure_down_next = true;
    _slice_timer->start();
}

void ChatFeedWidget::_run_slice() {
    QElapsedTimer clock;
    clock.start();
    _delete_discarded_widgets(DELETE_SLICE_MS);
    // A hidden feed measures nothing; showing it starts the slices again.
    const bool measures = _measuring && _width > 0 && _container->isVisible();
    if (measures) _measure_slice(std::max<int>(1, MEASURE_SLICE_MS - static_cast<int>(clock.elapsed())));
    if (!(measures && _measuring) && _discarded.empty()) _slice_timer->stop();
}

void ChatFeedWidget::_delete_discarded_widgets(int budget_ms) {
    QElapsedTimer clock;
    clock.start();
    while (!_discarded.empty() && clock.elapsed() < budget_ms) {
        delete _discarded.back().data();
        _discarded.pop_back();
    }
}

void ChatFeedWidget::_measure_slice(int budget_ms) {
    QElapsedTimer clock;
    clock.start();
    const std::optional<Anchor> anchor = _anchor();
    bool changed = false;
    while (clock.elapsed() < budget_ms) {
        const std::optional<std::size_t> row = _next_unmeasured_row();
        if (!row) {
            _measuring = false;
            break;
        }
        const int height = _measure_row(*row);
        if (height != _offsets->size_of(*row) - ITEM_SPACING) {
            _set_height(*row, height);
            changed = true;
        }
    }
    if (!changed && !_place_again) return;
    _keep(anchor);
    _place_rows();
}

std::optional<std::size_t> ChatFeedWidget::_next_unmeasured_row() {
    // From the row the view stood at, one below and one above in turn.
    for (;;) {
        const bool down_left = _measure_down < _rows.size();
        const bool up_left = _measure_up >= 0 && static_cast<std::size_t>(_measure_up) < _rows.size();
        if (!down_left && !up_left) return std::nullopt;
        const bool take_down = down_left && (_measure_down_next || !up_left);
        _measure_down_next = !take_down;
        const std::size_t row = take_down ? _measure_down++ : static_cast<std::size_t>(_measure_up--);
        if (!_rows[row].height_at(_width)) return row;
    }
}

int ChatFeedWidget::_measure_row(std::size_t index) {
    Row& row = _rows[index];
    if (row.widget) {
        _moved_from = std::min(_moved_from, index);
        return _widget_height(index);
    }
    if (row.kind == Kind::TRANSCRIPT) {
        const int height = _transcript_heights->height_for_width(row.text, _width);
        row.remember(_width, height);
        return height;
    }
    // The rare rows of other kinds are measured on a widget of their own,
    // which goes again unless the row is near the view.
    _make_widget(index);
    const int height = _widget_height(index);
    const int top = _view_top();
    const int margin = KEPT_SCREENS * _viewport_height();
    const auto [first, last] = _rows_between(top - margin, top + _viewport_height() + margin);
    if (index < first || index >= last) _drop_widget(index);
    return height;
}

// --- The view ---

int ChatFeedWidget::_content_height() const {
    return _rows.empty() ? 0 : std::min(_offsets->total() - ITEM_SPACING, QWIDGETSIZE_MAX);
}

int ChatFeedWidget::_viewport_height() const { return std::max(_scroll->viewport()->height(), LEAST_VIEW_PX); }

int ChatFeedWidget::_view_top() const {
    // A feed that follows the bottom shows its end, even before the scroll
    // bar has heard of a new height.
    if (!_user_scrolled_up) return std::max(0, _content_height() - _scroll->viewport()->height());
    return _scroll->verticalScrollBar()->value();
}

std::pair<std::size_t, std::size_t> ChatFeedWidget::_rows_between(int top, int bottom) const {
    if (_rows.empty()) return {0, 0};
    const std::size_t first = _offsets->row_at(std::max(0, top));
    const std::size_t last = _offsets->row_at(std::max(0, bottom)) + 1;
    return {first, std::min(last, _rows.size())};
}

std::optional<ChatFeedWidget::Anchor> ChatFeedWidget::_anchor() const {
    if (!_user_scrolled_up || _rows.empty()) return std::nullopt;
    if (_pending_anchor) return _pending_anchor;
    const int value = _scroll->verticalScrollBar()->value();
    const std::size_t row = _offsets->row_at(value);
    return Anchor{row, value - _offsets->top(row)};
}

void ChatFeedWidget::_keep(const std::optional<Anchor>& anchor) {
    if (!anchor || !_user_scrolled_up || anchor->row >= _rows.size()) return;
    QScrollBar* bar = _scroll->verticalScrollBar();
    const int wanted = _offsets->top(anchor->row) + anchor->offset;
    // Beyond a range that has not grown yet the move would stop at the
    // bottom and follow it; the range's change moves the view instead.
    if (wanted > bar->maximum()) {
        _pending_anchor = anchor;
        return;
    }
    _pending_anchor.reset();
    if (wanted == bar->value()) return;
    const QScopedValueRollback keeping(_keeping_view, true);
    bar->setValue(wanted);
}

void ChatFeedWidget::_report_content_height() {
    const int height = _content_height();
    if (height == _reported_height) return;
    _reported_height = height;
    // The scroll area sizes the container from the layout's height when it
    // next lays itself out.
    QCoreApplication::postEvent(_scroll, new QEvent(QEvent::LayoutRequest));
}

void ChatFeedWidget::_lay_out_ancestors() {
    if (!isVisible()) return;
    std::vector<QWidget*> ancestors;
    for (QWidget* widget = this; widget; widget = widget->isWindow() ? nullptr : widget->parentWidget())
        ancestors.push_back(widget);
    for (auto widget = ancestors.rbegin(); widget != ancestors.rend(); ++widget)
        if (QLayout* layout = (*widget)->layout()) layout->activate();
}

void ChatFeedWidget::_auto_scroll() {
    if (_user_scrolled_up) return;
    QScrollBar* bar = _scroll->verticalScrollBar();
    bar->setValue(bar->maximum());
}

void ChatFeedWidget::_on_range_changed(int /*min_val*/, int max_val) {
    if (!_user_scrolled_up) {
        _scroll->verticalScrollBar()->setValue(max_val);
    } else if (_pending_anchor) {
        _keep(_pending_anchor);
    }
}

void ChatFeedWidget::_on_scroll(int value) {
    // Only the user's own scrolling decides whether the feed follows: the
    // move that keeps a row in place may run before the range has grown by
    // the rows placed above it, and land near a bottom about to move away.
    if (!_keeping_view) _user_scrolled_up = value < _scroll->verticalScrollBar()->maximum() - FOLLOW_THRESHOLD_PX;
    // The user's own move, not one that keeps the view: the view stays here.
    if (!_placing) _pending_anchor.reset();
    _place_rows();
}

}  // namespace quillora
