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
    sizes_ = std::move(sizes);
    tree_.assign(sizes_.size() + 1, 0);
    for (std::size_t i = 1; i <= sizes_.size(); ++i) {
        tree_[i] += sizes_[i - 1];
        const std::size_t parent = i + lowest_bit(i);
        if (parent < tree_.size()) tree_[parent] += tree_[i];
    }
}

void RowOffsets::push_back(int size) {
    const std::size_t i = sizes_.size() + 1;
    sizes_.push_back(size);
    // The new node covers the rows (i - lowest_bit(i), i].
    tree_.push_back(size + top(i - 1) - top(i - lowest_bit(i)));
}

void RowOffsets::set(std::size_t row, int size) {
    const int change = size - sizes_[row];
    sizes_[row] = size;
    for (std::size_t i = row + 1; i < tree_.size(); i += lowest_bit(i)) tree_[i] += change;
}

void RowOffsets::clear() {
    sizes_.clear();
    tree_.assign(1, 0);
}

int RowOffsets::top(std::size_t row) const {
    int sum = 0;
    for (std::size_t i = row; i > 0; i -= lowest_bit(i)) sum += tree_[i];
    return sum;
}

std::size_t RowOffsets::row_at(int y) const {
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

std::pair<std::size_t, std::size_t> RowOffsets::rows_between(int top, int bottom) const {
    if (sizes_.empty()) return {0, 0};
    const std::size_t first = row_at(std::max(0, top));
    const std::size_t last = row_at(std::max(0, bottom)) + 1;
    return {first, std::min(last, sizes_.size())};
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

PlacedRows::PlacedRows(Feed& feed, QObject* watcher, int spacing) : feed_(feed), watcher_(watcher), spacing_(spacing) {}

void PlacedRows::add(QWidget* widget, int estimate, Keep keep) {
    const std::size_t row = places_.size();
    places_.push_back(Place{.keep = keep});
    offsets_.push_back(estimate + spacing_);
    attach(row, widget);
    {
        // Showing the widget lays the container out, which must not drop the
        // row before it is measured.
        const auto guard = placing_guard();
        // At its place and the feed's width from the start, the row's text is
        // laid out once, not first at a width it never gets.
        widget->setGeometry(0, offsets_.top(row), std::max(width_, 1), estimate);
        widget->show();
    }
    measure_at_width(row);
}

void PlacedRows::assign(const std::vector<int>& estimates) {
    places_.assign(estimates.size(), Place{});
    std::vector<int> sizes;
    sizes.reserve(estimates.size());
    for (const int estimate : estimates) sizes.push_back(estimate + spacing_);
    offsets_.assign(std::move(sizes));
}

void PlacedRows::erase(std::size_t row) {
    std::vector<int> sizes = offsets_.sizes();
    sizes.erase(sizes.begin() + static_cast<std::ptrdiff_t>(row));
    places_.erase(places_.begin() + static_cast<std::ptrdiff_t>(row));
    offsets_.assign(std::move(sizes));
    index_widgets();
    moved_from_ = 0;
}

void PlacedRows::clear() {
    const std::vector<QWidget*> carried = widgets();
    // The rows go first: the widgets' deletion then finds none to remove.
    forget();
    for (QWidget* widget : carried) feed_.discard_widget(widget);
}

void PlacedRows::forget() {
    measuring_ = false;
    places_.clear();
    offsets_.clear();
    with_widgets_.clear();
    row_of_.clear();
    relaid_.clear();
    moved_from_ = 0;
}

int PlacedRows::content_height() const {
    return places_.empty() ? 0 : std::min(offsets_.total() - spacing_, QWIDGETSIZE_MAX);
}

std::vector<QWidget*> PlacedRows::widgets() const {
    std::vector<QWidget*> carried;
    for (const std::size_t row : with_widgets_)
        if (QWidget* widget = places_[row].widget) carried.push_back(widget);
    return carried;
}

std::optional<std::size_t> PlacedRows::row_of(const QObject* widget) const {
    const auto found = row_of_.find(widget);
    if (found == row_of_.end()) return std::nullopt;
    return found->second;
}

bool PlacedRows::keep_widget(std::size_t row) {
    places_[row].keep = Keep::ALWAYS;
    if (places_[row].widget) return false;
    make_widget(row);
    measure_at_width(row);
    return true;
}

void PlacedRows::note_relaid(const QObject* widget) {
    if (const std::optional<std::size_t> row = row_of(widget)) relaid_.insert(*row);
}

std::pair<std::size_t, std::size_t> PlacedRows::rows_near(const RowView& view, int screens) const {
    const int margin = screens * view.height;
    return offsets_.rows_between(view.top - margin, view.top + view.height + margin);
}

QWidget* PlacedRows::make_widget(std::size_t row) {
    // Showing the widget lays the container out, which must not drop the
    // row before it is measured.
    const auto guard = placing_guard();
    QWidget* widget = feed_.make_widget(row);
    if (!widget) return places_[row].widget;
    attach(row, widget);
    widget->setGeometry(0, offsets_.top(row), std::max(width_, 1), offsets_.size_of(row) - spacing_);
    widget->show();
    return widget;
}

void PlacedRows::attach(std::size_t row, QWidget* widget) {
    places_[row].widget = widget;
    with_widgets_.insert(row);
    row_of_[widget] = row;
    widget->installEventFilter(watcher_);
}

void PlacedRows::drop_widget(std::size_t row) {
    QWidget* widget = places_[row].widget;
    places_[row].widget = nullptr;
    with_widgets_.erase(row);
    relaid_.erase(row);
    row_of_.erase(widget);
    if (widget) feed_.discard_widget(widget);
}

void PlacedRows::index_widgets() {
    with_widgets_.clear();
    row_of_.clear();
    relaid_.clear();
    for (std::size_t row = 0; row < places_.size(); ++row) {
        if (!places_[row].widget) continue;
        with_widgets_.insert(row);
        row_of_[places_[row].widget] = row;
    }
}

// --- Placing the rows ---

bool PlacedRows::change_width(int width) {
    width_ = width;
    bool unmeasured = false;
    std::vector<int> sizes = offsets_.sizes();
    for (std::size_t row = 0; row < places_.size(); ++row) {
        if (const std::optional<int> known = places_[row].heights.at(width)) {
            sizes[row] = *known + spacing_;
        } else {
            unmeasured = true;
        }
    }
    offsets_.assign(std::move(sizes));
    moved_from_ = 0;
    return unmeasured;
}

bool PlacedRows::measure_relaid() {
    bool changed = false;
    const std::set<std::size_t> relaid = std::exchange(relaid_, {});
    for (const std::size_t row : relaid) {
        QWidget* widget = row < places_.size() ? places_[row].widget.data() : nullptr;
        // A kept widget far from the view at another width waits for the
        // background measuring.
        if (!widget || widget->width() != width_) continue;
        changed |= set_height(row, widget_height(row));
    }
    return changed;
}

bool PlacedRows::make_widgets_near_view() {
    const auto [first, last] = rows_near(feed_.view(), NEAR_VIEW_SCREENS);
    bool changed = false;
    for (std::size_t row = first; row < last; ++row) {
        const QWidget* widget = places_[row].widget;
        if (widget && widget->width() == width_) continue;
        if (!widget) make_widget(row);
        changed |= set_height(row, widget_height(row));
    }
    return changed;
}

void PlacedRows::drop_widgets_far_from_view(int screens) {
    const auto [first, last] = rows_near(feed_.view(), screens);
    std::vector<std::size_t> far;
    for (const std::size_t row : with_widgets_)
        if ((row < first || row >= last) && places_[row].keep == Keep::NEAR_VIEW) far.push_back(row);
    for (const std::size_t row : far) drop_widget(row);
}

void PlacedRows::position_widgets() {
    // Only the rows from the first that moved or changed height.
    for (auto row = with_widgets_.lower_bound(moved_from_); row != with_widgets_.end(); ++row) {
        const Place& place = places_[*row];
        QWidget* widget = place.widget;
        if (!widget) continue;
        const int height = offsets_.size_of(*row) - spacing_;
        // A kept widget waiting for its new width keeps the one it has.
        const int width = widget->width() == width_ || place.heights.at(width_) ? width_ : widget->width();
        widget->setGeometry(0, offsets_.top(*row), width, height);
    }
    moved_from_ = std::numeric_limits<std::size_t>::max();
}

void PlacedRows::measure_at_width(std::size_t row) {
    if (width_ > 0) set_height(row, widget_height(row));
}

int PlacedRows::widget_height(std::size_t row) {
    const auto guard = placing_guard();
    Place& place = places_[row];
    QWidget* widget = place.widget;
    if (widget->width() != width_) widget->setGeometry(0, offsets_.top(row), width_, widget->height());
    const MeasuredHeight measured = feed_.measure_widget(*widget, width_, offsets_.size_of(row) - spacing_);
    if (measured.settled) place.heights.remember(width_, measured.height);
    return measured.height;
}

bool PlacedRows::set_height(std::size_t row, int height) {
    if (offsets_.size_of(row) == height + spacing_) return false;
    offsets_.set(row, height + spacing_);
    moved_from_ = std::min(moved_from_, row);
    return true;
}

// --- Measuring in the background ---

bool PlacedRows::start_measuring() {
    if (places_.empty()) return false;
    measuring_ = true;
    const std::size_t from = offsets_.row_at(feed_.view().top);
    measure_down_ = from;
    measure_up_ = static_cast<std::ptrdiff_t>(from) - 1;
    measure_down_next_ = true;
    return true;
}

bool PlacedRows::measure_slice(int budget_ms) {
    QElapsedTimer clock;
    clock.start();
    bool changed = false;
    while (clock.elapsed() < budget_ms) {
        const std::optional<std::size_t> row = next_unmeasured_row();
        if (!row) {
            measuring_ = false;
            break;
        }
        changed |= set_height(*row, measure_row(*row));
    }
    return changed;
}

std::optional<std::size_t> PlacedRows::next_unmeasured_row() {
    // From the row the view stood at, one below and one above in turn.
    for (;;) {
        const bool down_left = measure_down_ < places_.size();
        const bool up_left = measure_up_ >= 0 && static_cast<std::size_t>(measure_up_) < places_.size();
        if (!down_left && !up_left) return std::nullopt;
        const bool take_down = down_left && (measure_down_next_ || !up_left);
        measure_down_next_ = !take_down;
        const std::size_t row = take_down ? measure_down_++ : static_cast<std::size_t>(measure_up_--);
        if (!places_[row].heights.at(width_)) return row;
    }
}

int PlacedRows::measure_row(std::size_t row) {
    if (places_[row].widget) {
        moved_from_ = std::min(moved_from_, row);
        return widget_height(row);
    }
    if (const std::optional<int> height = feed_.measure_without_widget(row, width_)) {
        places_[row].heights.remember(width_, *height);
        return *height;
    }
    // The rows the feed cannot measure so are measured on a widget of their
    // own, which goes again unless the row is near the view.
    make_widget(row);
    const int height = widget_height(row);
    const auto [first, last] = rows_near(feed_.view(), KEPT_SCREENS);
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

Column::Column(Rows& rows, QWidget* container) : QLayout(container), rows_(rows) {
    setContentsMargins(0, 0, 0, 0);
    setSizeConstraint(QLayout::SetNoConstraint);
}

void Column::addItem(QLayoutItem* item) { delete item; }

void Column::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    rows_.place_rows();
}

}  // namespace quillora
