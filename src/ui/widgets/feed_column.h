#pragma once

#include <QLayout>
#include <QPointer>
#include <QScopedValueRollback>
#include <QSize>
#include <QWidget>

#include <array>
#include <cstddef>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

class QObject;
class QRect;

// The layout machinery under the chat feed: where each row stands, the
// heights a row measured at the widths the feed had, which rows have a
// widget now and where it goes, and the layout that gives the rows'
// container its height and has the feed place the widgets of the rows near
// the view.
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

    std::size_t count() const { return _sizes.size(); }
    int size_of(std::size_t row) const { return _sizes[row]; }
    const std::vector<int>& sizes() const { return _sizes; }
    // The sum of the sizes of the rows above `row`.
    int top(std::size_t row) const;
    int total() const { return top(_sizes.size()); }
    // The row whose span holds `y`: the last row whose top is at most `y`.
    std::size_t row_at(int y) const;
    // The rows [first, last) whose spans meet the heights from `top` to
    // `bottom`; none without rows.
    std::pair<std::size_t, std::size_t> rows_between(int top, int bottom) const;

private:
    static std::size_t lowest_bit(std::size_t i) { return i & (~i + 1); }
    std::vector<int> _sizes;
    std::vector<int> _tree = std::vector<int>(1, 0);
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

// Where the view stands over the rows: its top, and the height of the view
// the rows near it are made for.
struct RowView {
    int top = 0;
    int height = 0;
};

// What a row's widget measured, and whether it shows all it holds: only then
// is the height remembered for the width.
struct MeasuredHeight {
    int height = 0;
    bool settled = true;
};

// The feed's rows as the column places them: each row's height, the heights
// it measured at the last widths, and its widget while it has one. The rows
// in or near the view get widgets, made as they come near and dropped as
// they go far; a row may keep its widget for the feed's life. Rows never
// measured at the width are measured a slice at a time, the rows nearest the
// view first. What a row shows is the feed's: the feed makes, measures and
// discards the widgets.
class PlacedRows {
public:
    // Rows within this many views above and below the view have widgets, so
    // a scroll by a screen shows rows already made; widgets of rows further
    // than twice as far are dropped.
    static constexpr int NEAR_VIEW_SCREENS = 1;
    static constexpr int KEPT_SCREENS = 2;

    // Whether a row's widget may be dropped when it goes far from the view.
    enum class Keep : bool { NEAR_VIEW, ALWAYS };

    // What the rows ask of the feed that shows them.
    class Feed {
    public:
        // Where the view stands now.
        virtual RowView view() const = 0;
        // A new widget, under the rows' container, for what the row shows;
        // none for a row whose widget is kept from the start.
        virtual QWidget* make_widget(std::size_t row) = 0;
        // The height the widget takes at `width`; `room` is the height its
        // row has now.
        virtual MeasuredHeight measure_widget(QWidget& widget, int width, int room) = 0;
        // The row's height at `width` without a widget, for the rows the feed
        // can measure so.
        virtual std::optional<int> measure_without_widget(std::size_t row, int width) = 0;
        // Takes a widget no row carries any more, to hide and delete it.
        virtual void discard_widget(QWidget* widget) = 0;

    protected:
        ~Feed() = default;
    };

    // `watcher` filters the events of every widget the rows carry; `spacing`
    // is the room below each row.
    PlacedRows(Feed& feed, QObject* watcher, int spacing);

    // Adding and removing rows.
    // A row at the end with its widget, shown at its place and measured.
    void add(QWidget* widget, int estimate, Keep keep);
    // Rows without widgets, at their estimated heights.
    void assign(const std::vector<int>& estimates);
    void erase(std::size_t row);
    // Forgets every row; the feed is handed their widgets to discard.
    void clear();
    // Forgets every row and leaves their widgets alone.
    void forget();

    std::size_t count() const { return _places.size(); }
    const RowOffsets& offsets() const { return _offsets; }
    // The height of all rows, spacing between them included.
    int content_height() const;
    // The width the rows are measured at; 0 before the first.
    int width() const { return _width; }
    QWidget* widget(std::size_t row) const { return _places.at(row).widget; }
    // The widgets the rows have now, top to bottom.
    std::vector<QWidget*> widgets() const;
    std::optional<std::size_t> row_of(const QObject* widget) const;

    // The row keeps its widget from now on; returns whether it was made now.
    bool keep_widget(std::size_t row);
    // Notes a widget that asked to be laid out again: its row is measured
    // anew by the next measure_relaid.
    void note_relaid(const QObject* widget);

    // The steps of placing the rows; the feed keeps the view in place
    // between them.
    // Rows seen at this width before take their height at once; returns
    // whether others wait to be measured.
    bool change_width(int width);
    // These two return whether heights changed.
    bool measure_relaid();
    bool make_widgets_near_view();
    void drop_widgets_far_from_view(int screens);
    // Gives the widgets their places, from the first row that moved.
    void position_widgets();
    // True while widgets are made, measured or placed: the layout asks for
    // placing again meanwhile, which has to wait.
    bool placing() const { return _placing; }
    [[nodiscard]] QScopedValueRollback<bool> placing_guard() { return QScopedValueRollback<bool>(_placing, true); }

    // The background measuring. Begins from the row at the view's top;
    // returns whether any row is there to begin from.
    bool start_measuring();
    bool measuring() const { return _measuring; }
    // Measures rows for `budget_ms`; returns whether heights changed.
    bool measure_slice(int budget_ms);

private:
    struct Place {
        QPointer<QWidget> widget;
        RowHeights heights;
        Keep keep = Keep::NEAR_VIEW;
    };

    std::pair<std::size_t, std::size_t> rows_near(const RowView& view, int screens) const;
    QWidget* make_widget(std::size_t row);
    void attach(std::size_t row, QWidget* widget);
    void drop_widget(std::size_t row);
    void index_widgets();
    void measure_at_width(std::size_t row);
    int widget_height(std::size_t row);
    bool set_height(std::size_t row, int height);
    std::optional<std::size_t> next_unmeasured_row();
    int measure_row(std::size_t row);

    Feed& _feed;
    QObject* _watcher;
    const int _spacing;
    std::vector<Place> _places;
    RowOffsets _offsets;  // each row's height and the spacing below it
    int _width = 0;
    bool _placing = false;
    // The rows that have a widget, the row of each widget, those whose
    // widget asked to be laid out again, and the first row whose place or
    // height changed since the widgets were last placed.
    std::set<std::size_t> _with_widgets;
    std::unordered_map<const QObject*, std::size_t> _row_of;
    std::set<std::size_t> _relaid;
    std::size_t _moved_from = 0;
    // Whether rows still wait to be measured, and the next rows to look at
    // below and above the row the view stood at when the measuring began.
    bool _measuring = false;
    std::size_t _measure_down = 0;
    std::ptrdiff_t _measure_up = -1;
    bool _measure_down_next = true;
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
    int heightForWidth(int) const override { return _rows.content_height(); }
    QSize minimumSize() const override { return {0, 0}; }
    QSize sizeHint() const override { return {_rows.content_width(), _rows.content_height()}; }
    void setGeometry(const QRect& rect) override;

private:
    Rows& _rows;
};

}  // namespace quillora
