#include "ui/widgets/feed_column.h"

#include <QWidget>
#include <QWidgetItem>

#include <algorithm>
#include <bit>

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
