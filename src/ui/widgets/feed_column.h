#pragma once

#include <QLayout>
#include <QSize>

#include <array>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

class QRect;
class QWidget;

// The layout machinery under the chat feed: where each row stands, the
// heights a row measured at the widths the feed had, and the layout that
// gives the rows' container its height and has the feed place the widgets of
// the rows near the view.
namespace quillora {

// Each row's height with the spacing below it, summed in a Fenwick tree: a
// row's top, the row at a height, a new height and a new row at the end all
// take a time that grows with the logarithm of the rows.
class RowOffsets {
public:
    void assign(std::vector<int> sizes);
    void push_back(int size);
    void set(std::size_t row, int size);
    void clear();

    std::size_t count() const { return sizes_.size(); }
    int size_of(std::size_t row) const { return sizes_[row]; }
    const std::vector<int>& sizes() const { return sizes_; }
    // The sum of the sizes of the rows above `row`.
    int top(std::size_t row) const;
    int total() const { return top(sizes_.size()); }
    // The row whose span holds `y`: the last row whose top is at most `y`.
    std::size_t row_at(int y) const;
    // The rows [first, last) whose spans meet the heights from `top` to
    // `bottom`; none without rows.
    std::pair<std::size_t, std::size_t> rows_between(int top, int bottom) const;

private:
    static std::size_t lowest_bit(std::size_t i) { return i & (~i + 1); }
    std::vector<int> sizes_;
    std::vector<int> tree_ = std::vector<int>(1, 0);
};

// The heights a row measured at the last two widths, the latest first: a
// change of width and back finds the old heights again.
class RowHeights {
public:
    std::optional<int> at(int width) const;
    void remember(int width, int height);

private:
    // Width 0: none.
    std::array<int, 2> widths_{};
    std::array<int, 2> heights_{};
};

// The layout of the widget that carries a feed's rows. It holds no items: it
// tells the scroll area the height of all rows, and has the feed place the
// widgets each time the container changes size or a row's widget wants
// another size.
class Column : public QLayout {
public:
    // What the column asks of the feed whose rows it carries.
    class Rows {
    public:
        // The height of all rows, spacing between them included.
        virtual int content_height() const = 0;
        // The width the rows are measured at.
        virtual int content_width() const = 0;
        // Gives the rows in and near the view their widgets and places them.
        virtual void place_rows() = 0;

    protected:
        ~Rows() = default;
    };

    Column(Rows& rows, QWidget* container);

    // The height a row's widget takes at `width`, as a box layout would give it.
    static int natural_height(QWidget* widget, int width);
    // Lays out the widget's own layouts, the innermost first, so that a
    // change inside (an answer that fitted its height) shows in its size at
    // once rather than a turn later.
    static void settle_layouts(QWidget* widget);

    void addItem(QLayoutItem* item) override;
    int count() const override { return 0; }
    QLayoutItem* itemAt(int) const override { return nullptr; }
    QLayoutItem* takeAt(int) override { return nullptr; }
    Qt::Orientations expandingDirections() const override { return Qt::Vertical; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int) const override { return rows_.content_height(); }
    QSize minimumSize() const override { return {0, 0}; }
    QSize sizeHint() const override { return {rows_.content_width(), rows_.content_height()}; }
    void setGeometry(const QRect& rect) override;

private:
    Rows& rows_;
};

}  // namespace quillora
