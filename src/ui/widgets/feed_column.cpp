#include "ui/widgets/feed_column.h"

#include <QElapsedTimer>
#include <QWidget>
#include <QWidgetItem>

#include <algorithm>
#include <bit>
#include <limits>

namespace quillora {

// --- The rows' offsets ---

void RowOffsets::assign(std::vector<int> sizes) {
    _sizes = std::move(sizes);
    _tree.assign(_sizes.size() + 1, 0);
    for (std::size_t i = 1; i <= _sizes.size(); ++i) {
        _tree[i] += _sizes[i - 1];
        const std::size_t parent = i + lowest_bit(i);
        if (parent < _tree.size()) _tree[parent] += _tree[i];
    }
}

void RowOffsets::push_back(int size) {
    const std::size_t i = _sizes.size() + 1;
    _sizes.push_back(size);
    // The new node covers the rows (i - lowest_bit(i), i].
    _tree.push_back(size + top(i - 1) - top(i - lowest_bit(i)));
}

void RowOffsets::set(std::size_t row, int size) {
    const int change = size - _sizes[row];
    _sizes[row] = size;
    for (std::size_t i = row + 1; i < _tree.size(); i += lowest_bit(i)) _tree[i] += change;
}

void RowOffsets::clear() {
    _sizes.clear();
    _tree.assign(1, 0);
}

int RowOffsets::top(std::size_t row) const {
    int sum = 0;
    for (std::size_t i = row; i > 0; i -= lowest_bit(i)) sum += _tree[i];
    return sum;
}

std::size_t RowOffsets::row_at(int y) const {
    std::size_t row = 0;
    int below = y;
    for (std::size_t step = std::bit_floor(_tree.size()); step > 0; step /= 2) {
        const std::size_t next = row + step;
        if (next < _tree.size() && _tree[next] <= below) {
            row = next;
            below -= _tree[next];
        }
    }
    return std::min(row, _sizes.empty() ? 0 : _sizes.size() - 1);
}

std::pair<std::size_t, std::size_t> RowOffsets::rows_between(int top, int bottom) const {
    if (_sizes.empty()) return {0, 0};
    const std::size_t first = row_at(std::max(0, top));
    const std::size_t last = row_at(std::max(0, bottom)) + 1;
    return {first, std::min(last, _sizes.size())};
}

// --- The heights at the last widths ---

std::optional<int> RowHeights::at(int width) const {
    for (std::size_t i = 0; i < widths_.size(); ++i)
        if (widths_[i] == width) return heights_[i];
    return std::nullopt;
}

void RowHeights::remember(int width, int height) {
    if (widths_[0] == width) {
        // The row changed at this width (an answer grew): what it measured
        // at another width is no longer what it shows there.
        if (heights_[0] != height) widths_[1] = 0;
        heights_[0] = height;
        return;
    }
    if (widths_[1] == width && heights_[1] == height) {
        std::swap(widths_[0], widths_[1]);
        std::swap(heights_[0], heights_[1]);
    } else {
        widths_[1] = widths_[0];
        heights_[1] = heights_[0];
        widths_[0] = width;
        heights_[0] = height;
    }
}

// --- The rows' places and widgets ---

PlacedRows::PlacedRows(Feed& feed, QObject* watcher, int spacing) : _feed(feed), _watcher(watcher), _spacing(spacing) {}

void PlacedRows::add(QWidget* widget, int estimate, Keep keep) {
    const std::size_t row = _places.size();
    _places.push_back(Place{.keep = keep});
    _offsets.push_back(estimate + _spacing);
    attach(row, widget);
    {
        // Showing the widget lays the container out, which must not drop the
        // row before it is measured.
        const auto guard = placing_guard();
        // At its place and the feed's width from the start, the row's text is
        // laid out once, not first at a width it never gets.
        widget->setGeometry(0, _offsets.top(row), std::max(_width, 1), estimate);
        widget->show();
    }
    measure_at_width(row);
}

void PlacedRows::assign(const std::vector<int>& estimates) {
    _places.assign(estimates.size(), Place{});
    std::vector<int> sizes;
    sizes.reserve(estimates.size());
    for (const int estimate : estimates) sizes.push_back(estimate + _spacing);
    _offsets.assign(std::move(sizes));
}

void PlacedRows::erase(std::size_t row) {
    std::vector<int> sizes = _offsets.sizes();
    sizes.erase(sizes.begin() + static_cast<std::ptrdiff_t>(row));
    _places.erase(_places.begin() + static_cast<std::ptrdiff_t>(row));
    _offsets.assign(std::move(sizes));
    index_widgets();
    _moved_from = 0;
}

void PlacedRows::clear() {
    const std::vector<QWidget*> carried = widgets();
    // The rows go first: the widgets' deletion then finds none to remove.
    forget();
    for (QWidget* widget : carried) _feed.discard_widget(widget);
}

void PlacedRows::forget() {
    _measuring = false;
    _places.clear();
    _offsets.clear();
    _with_widgets.clear();
    _row_of.clear();
    _relaid.clear();
    _moved_from = 0;
}

int PlacedRows::content_height() const {
    return _places.empty() ? 0 : std::min(_offsets.total() - _spacing, QWIDGETSIZE_MAX);
}

std::vector<QWidget*> PlacedRows::widgets() const {
    std::vector<QWidget*> carried;
    for (const std::size_t row : _with_widgets)
        if (QWidget* widget = _places[row].widget) carried.push_back(widget);
    return carried;
}

std::optional<std::size_t> PlacedRows::row_of(const QObject* widget) const {
    const auto found = _row_of.find(widget);
    if (found == _row_of.end()) return std::nullopt;
    return found->second;
}

bool PlacedRows::keep_widget(std::size_t row) {
    _places[row].keep = Keep::ALWAYS;
    if (_places[row].widget) return false;
    make_widget(row);
    measure_at_width(row);
    return true;
}

void PlacedRows::note_relaid(const QObject* widget) {
    if (const std::optional<std::size_t> row = row_of(widget)) _relaid.insert(*row);
}

std::pair<std::size_t, std::size_t> PlacedRows::rows_near(const RowView& view, int screens) const {
    const int margin = screens * view.height;
    return _offsets.rows_between(view.top - margin, view.top + view.height + margin);
}

QWidget* PlacedRows::make_widget(std::size_t row) {
    // Showing the widget lays the container out, which must not drop the
    // row before it is measured.
    const auto guard = placing_guard();
    QWidget* widget = _feed.make_widget(row);
    if (!widget) return _places[row].widget;
    attach(row, widget);
    widget->setGeometry(0, _offsets.top(row), std::max(_width, 1), _offsets.size_of(row) - _spacing);
    widget->show();
    return widget;
}

void PlacedRows::attach(std::size_t row, QWidget* widget) {
    _places[row].widget = widget;
    _with_widgets.insert(row);
    _row_of[widget] = row;
    widget->installEventFilter(_watcher);
}

void PlacedRows::drop_widget(std::size_t row) {
    QWidget* widget = _places[row].widget;
    _places[row].widget = nullptr;
    _with_widgets.erase(row);
    _relaid.erase(row);
    _row_of.erase(widget);
    if (widget) _feed.discard_widget(widget);
}

void PlacedRows::index_widgets() {
    _with_widgets.clear();
    _row_of.clear();
    _relaid.clear();
    for (std::size_t row = 0; row < _places.size(); ++row) {
        if (!_places[row].widget) continue;
        _with_widgets.insert(row);
        _row_of[_places[row].widget] = row;
    }
}

// --- Placing the rows ---

bool PlacedRows::change_width(int width) {
    _width = width;
    bool unmeasured = false;
    std::vector<int> sizes = _offsets.sizes();
    for (std::size_t row = 0; row < _places.size(); ++row) {
        if (const std::optional<int> known = _places[row].heights.at(width)) {
            sizes[row] = *known + _spacing;
        } else {
            unmeasured = true;
        }
    }
    _offsets.assign(std::move(sizes));
    _moved_from = 0;
    return unmeasured;
}

bool PlacedRows::measure_relaid() {
    bool changed = false;
    const std::set<std::size_t> relaid = std::exchange(_relaid, {});
    for (const std::size_t row : relaid) {
        QWidget* widget = row < _places.size() ? _places[row].widget.data() : nullptr;
        // A kept widget far from the view at another width waits for the
        // background measuring.
        if (!widget || widget->width() != _width) continue;
        changed |= set_height(row, widget_height(row));
    }
    return changed;
}

bool PlacedRows::make_widgets_near_view() {
    const auto [first, last] = rows_near(_feed.view(), NEAR_VIEW_SCREENS);
    bool changed = false;
    for (std::size_t row = first; row < last; ++row) {
        const QWidget* widget = _places[row].widget;
        if (widget && widget->width() == _width) continue;
        if (!widget) make_widget(row);
        changed |= set_height(row, widget_height(row));
    }
    return changed;
}

void PlacedRows::drop_widgets_far_from_view(int screens) {
    const auto [first, last] = rows_near(_feed.view(), screens);
    std::vector<std::size_t> far;
    for (const std::size_t row : _with_widgets)
        if ((row < first || row >= last) && _places[row].keep == Keep::NEAR_VIEW) far.push_back(row);
    for (const std::size_t row : far) drop_widget(row);
}

void PlacedRows::position_widgets() {
    // Only the rows from the first that moved or changed height.
    for (auto row = _with_widgets.lower_bound(_moved_from); row != _with_widgets.end(); ++row) {
        const Place& place = _places[*row];
        QWidget* widget = place.widget;
        if (!widget) continue;
        const int height = _offsets.size_of(*row) - _spacing;
        // A kept widget waiting for its new width keeps the one it has.
        const int width = widget->width() == _width || place.heights.at(_width) ? _width : widget->width();
        widget->setGeometry(0, _offsets.top(*row), width, height);
    }
    _moved_from = std::numeric_limits<std::size_t>::max();
}

void PlacedRows::measure_at_width(std::size_t row) {
    if (_width > 0) set_height(row, widget_height(row));
}

int PlacedRows::widget_height(std::size_t row) {
    const auto guard = placing_guard();
    Place& place = _places[row];
    QWidget* widget = place.widget;
    if (widget->width() != _width) widget->setGeometry(0, _offsets.top(row), _width, widget->height());
    const MeasuredHeight measured = _feed.measure_widget(*widget, _width, _offsets.size_of(row) - _spacing);
    if (measured.settled) place.heights.remember(_width, measured.height);
    return measured.height;
}

bool PlacedRows::set_height(std::size_t row, int height) {
    if (_offsets.size_of(row) == height + _spacing) return false;
    _offsets.set(row, height + _spacing);
    _moved_from = std::min(_moved_from, row);
    return true;
}

// --- Measuring in the background ---

bool PlacedRows::start_measuring() {
    if (_places.empty()) return false;
    _measuring = true;
    const std::size_t from = _offsets.row_at(_feed.view().top);
    _measure_down = from;
    _measure_up = static_cast<std::ptrdiff_t>(from) - 1;
    _measure_down_next = true;
    return true;
}

bool PlacedRows::measure_slice(int budget_ms) {
    QElapsedTimer clock;
    clock.start();
    bool changed = false;
    while (clock.elapsed() < budget_ms) {
        const std::optional<std::size_t> row = next_unmeasured_row();
        if (!row) {
            _measuring = false;
            break;
        }
        changed |= set_height(*row, measure_row(*row));
    }
    return changed;
}

std::optional<std::size_t> PlacedRows::next_unmeasured_row() {
    // From the row the view stood at, one below and one above in turn.
    for (;;) {
        const bool down_left = _measure_down < _places.size();
        const bool up_left = _measure_up >= 0 && static_cast<std::size_t>(_measure_up) < _places.size();
        if (!down_left && !up_left) return std::nullopt;
        const bool take_down = down_left && (_measure_down_next || !up_left);
        _measure_down_next = !take_down;
        const std::size_t row = take_down ? _measure_down++ : static_cast<std::size_t>(_measure_up--);
        if (!_places[row].heights.at(_width)) return row;
    }
}

int PlacedRows::measure_row(std::size_t row) {
    if (_places[row].widget) {
        _moved_from = std::min(_moved_from, row);
        return widget_height(row);
    }
    if (const std::optional<int> height = _feed.measure_without_widget(row, _width)) {
        _places[row].heights.remember(_width, *height);
        return *height;
    }
    // The rows the feed cannot measure so are measured on a widget of their
    // own, which goes again unless the row is near the view.
    make_widget(row);
    const int height = widget_height(row);
    const auto [first, last] = rows_near(_feed.view(), KEPT_SCREENS);
    if (row < first || row >= last) drop_widget(row);
    return height;
}

// --- Measuring a row's widget ---

int Column::natural_height(QWidget* widget, int width) {
    const QWidgetItem entry(widget);
    const int wanted = entry.hasHeightForWidth() ? entry.heightForWidth(width) : entry.sizeHint().height();
    const int least = entry.minimumSize().height();
    return std::clamp(wanted, least, std::max(least, entry.maximumSize().height()));
}

void Column::settle_layouts(QWidget* widget) {
    for (QObject* child : widget->children())
        if (child->isWidgetType()) settle_layouts(static_cast<QWidget*>(child));
    if (QLayout* layout = widget->layout()) layout->activate();
}

// --- The container's layout ---

Column::Column(Rows& rows, QWidget* container) : QLayout(container), _rows(rows) {
    setContentsMargins(0, 0, 0, 0);
    setSizeConstraint(QLayout::SetNoConstraint);
}

void Column::addItem(QLayoutItem* item) { delete item; }

void Column::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    _rows.place_rows();
}

}  // namespace quillora
