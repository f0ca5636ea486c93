#include "ui/widgets/chat_feed.h"

#include "ui/styles/feed_style.h"
#include "ui/widgets/feed_column.h"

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

#include <algorithm>
#include <utility>

namespace quillora {

namespace {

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

int estimated_lines(const QString& text) {
    int lines = 0;
    for (const QStringView piece : QStringView(text).split(u'\n'))
        if (!piece.trimmed().isEmpty()) lines += 1 + static_cast<int>(piece.size()) / ESTIMATED_CHARS_PER_LINE;
    return lines;
}

}  // namespace

ChatFeedWidget::ChatFeedWidget(QWidget* parent)
    : QWidget(parent),
      _placed(*this, this, ITEM_SPACING),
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

int ChatFeedWidget::content_height() const { return _placed.content_height(); }
int ChatFeedWidget::content_width() const { return _placed.width(); }
void ChatFeedWidget::place_rows() { _place_rows(); }

ChatFeedWidget::~ChatFeedWidget() {
    // The rows go before their widgets, whose deletion then finds none.
    _placed.forget();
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
    return static_cast<QuestionItem*>(
        _add_row(Row{.kind = Kind::QUESTION, .text = text}, new QuestionItem(text, _container)));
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
    _add_row(Row{.kind = Kind::GROUP, .key = thread_id}, group, PlacedRows::Keep::ALWAYS);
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
    return static_cast<StatusItem*>(
        _add_row(Row{.kind = Kind::STATUS, .text = text}, new StatusItem(text, _container)));
}

FeedbackItem* ChatFeedWidget::add_feedback_item() {
    auto* item = new FeedbackItem(_container);
    // The row removes itself once it has faded; the rows below close up.
    connect(item, &QObject::destroyed, this, &ChatFeedWidget::_forget_row_of);
    return static_cast<FeedbackItem*>(_add_row(Row{.kind = Kind::FEEDBACK}, item, PlacedRows::Keep::ALWAYS));
}

ExportItem* ChatFeedWidget::add_export_item() {
    return static_cast<ExportItem*>(
        _add_row(Row{.kind = Kind::EXPORT}, new ExportItem(_container), PlacedRows::Keep::ALWAYS));
}

QWidget* ChatFeedWidget::_add_row(Row row, QWidget* widget, PlacedRows::Keep keep) {
    const int estimate = _estimate(row);
    _rows.push_back(std::move(row));
    _placed.add(widget, estimate, keep);
    _insert_item(widget);
    return widget;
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
    _pending_anchor.reset();
    _rows.clear();
    _query_groups.clear();
    _placed.clear();
    _report_content_height();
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
    std::vector<int> estimates;
    estimates.reserve(_rows.size());
    for (const Row& row : _rows) estimates.push_back(_estimate(row));
    _placed.assign(estimates);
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
    const std::optional<std::size_t> gone = _placed.row_of(deleted);
    if (!gone) return;
    std::optional<Anchor> anchor = _anchor();
    if (anchor && anchor->row > *gone) --anchor->row;
    _rows.erase(_rows.begin() + static_cast<std::ptrdiff_t>(*gone));
    _placed.erase(*gone);
    _index_groups();
    _pending_anchor.reset();
    _place_rows();
    if (anchor && anchor->row < _rows.size()) _keep(anchor);
}

ChatFeedWidget::RowContent ChatFeedWidget::row_content(int index) const {
    const Row& row = _rows.at(static_cast<std::size_t>(index));
    RowContent content{.text = row.text, .key = row.key};
    switch (row.kind) {
        case Kind::TRANSCRIPT:
            content.type = &TranscriptItem::staticMetaObject;
            break;
        case Kind::QUESTION:
            content.type = &QuestionItem::staticMetaObject;
            break;
        case Kind::STATUS:
            content.type = &StatusItem::staticMetaObject;
            break;
        case Kind::FEEDBACK:
            content.type = &FeedbackItem::staticMetaObject;
            break;
        case Kind::EXPORT:
            content.type = &ExportItem::staticMetaObject;
            break;
        case Kind::GROUP:
            content.type = &QueryGroup::staticMetaObject;
            break;
    }
    if (row.kind != Kind::GROUP) return content;
    content.text.clear();
    if (const auto* group = qobject_cast<const QueryGroup*>(_placed.widget(static_cast<std::size_t>(index)))) {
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

QWidget* ChatFeedWidget::row_widget(int row) const { return _placed.widget(static_cast<std::size_t>(row)); }

std::vector<QWidget*> ChatFeedWidget::items() const { return _placed.widgets(); }

QueryGroup* ChatFeedWidget::query_group(const std::string& thread_id) {
    const auto found = _query_groups.find(thread_id);
    if (found == _query_groups.end()) return nullptr;
    const std::size_t row = found->second;
    // Reached by its thread id, the group may change: it keeps its widget.
    if (_placed.keep_widget(row)) _place_rows();
    return static_cast<QueryGroup*>(_placed.widget(row));
}

bool ChatFeedWidget::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::LayoutRequest) {
        _placed.note_relaid(watched);
        // The row's own layout runs after this filter; a pass on the next
        // turn measures it, even when nothing else (a delta, a scroll) would
        // place the rows again: a status line or card added to a waiting
        // question would otherwise stay squeezed into the height it had.
        if (!_pass_queued) {
            _pass_queued = true;
            QMetaObject::invokeMethod(
                this,
                [this] {
                    _pass_queued = false;
                    _place_rows();
                },
                Qt::QueuedConnection);
        }
    }
    return QWidget::eventFilter(watched, event);
}

void ChatFeedWidget::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Nothing is measured or placed while the feed is hidden.
    _place_rows();
    if (_placed.measuring()) _slice_timer->start();
}

// --- Placing the rows near the view ---

void ChatFeedWidget::_place_rows() {
    // Placing moves the view, which asks for placing again; that waits for
    // the pass under way to end.
    if (_placed.placing()) {
        _place_again = true;
        return;
    }
    const auto guard = _placed.placing_guard();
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
    if (width != _placed.width()) _change_width(width, anchor);
    for (int pass = 0; pass < PLACING_PASSES; ++pass) {
        const bool resized = _placed.measure_relaid();
        _keep(anchor);
        const bool made = _placed.make_widgets_near_view();
        _keep(anchor);
        if (!resized && !made) break;
    }
    _placed.drop_widgets_far_from_view(PlacedRows::KEPT_SCREENS);
    _placed.position_widgets();
    _report_content_height();
}

// --- What the placed rows ask of the feed ---

RowView ChatFeedWidget::view() const { return RowView{.top = _view_top(), .height = _viewport_height()}; }

QWidget* ChatFeedWidget::make_widget(std::size_t index) {
    const Row& row = _rows[index];
    switch (row.kind) {
        case Kind::TRANSCRIPT:
            return new TranscriptItem(row.text, _container);
        case Kind::QUESTION:
            return new QuestionItem(row.text, _container);
        case Kind::STATUS:
            return new StatusItem(row.text, _container);
        case Kind::GROUP: {
            QueryGroup* group = _build_group(row.question);
            group->answer_item()->set_stored_text(row.text);
            return group;
        }
        // Kept from the start; they never lose their widget.
        case Kind::FEEDBACK:
        case Kind::EXPORT:
            return nullptr;
    }
    return nullptr;
}

MeasuredHeight ChatFeedWidget::measure_widget(QWidget& widget, int width, int room) {
    // A shown answer fits its height a turn later; fitted now, it is never
    // painted cut off and the row's height is what it shows.
    auto* group = qobject_cast<QueryGroup*>(&widget);
    if (group) group->answer_item()->fit_height();
    Column::settle_layouts(&widget);
    const int height = Column::natural_height(&widget, width);
    if (group && !group->answer_item()->is_fully_shown())
        return MeasuredHeight{.height = _hold_room(*group, width, height, room), .settled = false};
    return MeasuredHeight{.height = height};
}

std::optional<int> ChatFeedWidget::measure_without_widget(std::size_t row, int width) {
    // Most rows are transcript blocks: measuring their text alone costs far
    // less than a widget for each.
    if (_rows[row].kind != Kind::TRANSCRIPT) return std::nullopt;
    return _transcript_heights->height_for_width(_rows[row].text, width);
}

void ChatFeedWidget::discard_widget(QWidget* widget) {
    _discard(widget);
    if (!_discarded.empty()) _slice_timer->start();
}

int ChatFeedWidget::_hold_room(QueryGroup& group, int width, int height, int room) {
    // A long answer goes into its browser over several turns and shows only
    // its beginning until then. Taken as the row's height, that would pull
    // the rows below up by most of the answer and push them down again turn
    // by turn, and leave a row measured out of view far too short. The row
    // keeps the room it had (its height at this width, or its estimate), the
    // answer fills that room, and the row is measured once it holds all.
    if (height >= room) return height;
    AnswerItem* answer = group.answer_item();
    answer->hold_height(answer->sizeHint().height() + room - height);
    Column::settle_layouts(&group);
    return Column::natural_height(&group, width);
}

// --- Heights ---

void ChatFeedWidget::_change_width(int width, const std::optional<Anchor>& anchor) {
    // Rows seen at this width before take their height at once; the others
    // keep the one they had until the background measuring reaches them.
    const bool unmeasured = _placed.change_width(width);
    // The heights remembered for this width move the rows; the view goes
    // with its row first, so that the rows kept are those around it and not
    // those at the place it stood at the old width.
    _keep(anchor);
    // Widgets far from the view are not laid out at the new width; they go.
    _placed.drop_widgets_far_from_view(PlacedRows::NEAR_VIEW_SCREENS);
    if (unmeasured) _start_measuring();
}

int ChatFeedWidget::_estimate(const Row& row) {
    switch (row.kind) {
        case Kind::TRANSCRIPT:
        case Kind::QUESTION:
        case Kind::STATUS:
            return ESTIMATED_ROW_MARGINS_PX + ESTIMATED_LINE_PX * std::max(1, estimated_lines(row.text));
        case Kind::GROUP:
            return ESTIMATED_GROUP_MARGINS_PX +
                   ESTIMATED_LINE_PX * (estimated_lines(row.question) + estimated_lines(row.text));
        case Kind::FEEDBACK:
        case Kind::EXPORT:
            return ESTIMATED_LINE_PX + ESTIMATED_ROW_MARGINS_PX;
    }
    return ESTIMATED_LINE_PX;
}

void ChatFeedWidget::_start_measuring() {
    if (_placed.start_measuring()) _slice_timer->start();
}

void ChatFeedWidget::_run_slice() {
    QElapsedTimer clock;
    clock.start();
    _delete_discarded_widgets(DELETE_SLICE_MS);
    // A hidden feed measures nothing; showing it starts the slices again.
    const bool measures = _placed.measuring() && _placed.width() > 0 && _container->isVisible();
    if (measures) _measure_slice(std::max<int>(1, MEASURE_SLICE_MS - static_cast<int>(clock.elapsed())));
    if (!(measures && _placed.measuring()) && _discarded.empty()) _slice_timer->stop();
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
    const std::optional<Anchor> anchor = _anchor();
    if (!_placed.measure_slice(budget_ms) && !_place_again) return;
    _keep(anchor);
    _place_rows();
}

// --- The view ---

int ChatFeedWidget::_viewport_height() const { return std::max(_scroll->viewport()->height(), LEAST_VIEW_PX); }

int ChatFeedWidget::_view_top() const {
    // A feed that follows the bottom shows its end, even before the scroll
    // bar has heard of a new height.
    if (!_user_scrolled_up) return std::max(0, _placed.content_height() - _scroll->viewport()->height());
    return _scroll->verticalScrollBar()->value();
}

std::optional<ChatFeedWidget::Anchor> ChatFeedWidget::_anchor() const {
    if (!_user_scrolled_up || _rows.empty()) return std::nullopt;
    if (_pending_anchor) return _pending_anchor;
    const int value = _scroll->verticalScrollBar()->value();
    const std::size_t row = _placed.offsets().row_at(value);
    return Anchor{row, value - _placed.offsets().top(row)};
}

void ChatFeedWidget::_keep(const std::optional<Anchor>& anchor) {
    if (!anchor || !_user_scrolled_up || anchor->row >= _rows.size()) return;
    QScrollBar* bar = _scroll->verticalScrollBar();
    const int wanted = _placed.offsets().top(anchor->row) + anchor->offset;
    if (wanted > bar->maximum() && _container->isVisible()) {
        // Rows above grew by more than the view stood above the bottom: the
        // range grows now, so that the view moves with them before anything
        // is painted or placed at the place the view is leaving.
        _report_content_height();
        _update_scroll_range();
    }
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
    const int height = _placed.content_height();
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
    if (!_placed.placing()) _pending_anchor.reset();
    _place_rows();
}

}  // namespace quillora
