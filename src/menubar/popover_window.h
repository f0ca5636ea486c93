#pragma once

#include <QPoint>
#include <QRect>
#include <QRectF>
#include <QWidget>

#include <optional>

class QVBoxLayout;

namespace quillora {

// Where the panel's top-left corner goes, in Qt's global coordinates, when
// the status button's window has the frame `button` on the screen `screen`
// (its full geometry): centred under the button, its top 4 below the
// button's lower edge; moved left to end 10 before the screen's right end
// when it would run past it, then never less than 10 from the screen's left
// end. A button at the bottom of the screen (a panel along the lower edge)
// gets the panel above it instead, so it is not pushed off the screen.
QPoint panel_position(const QRectF& button, const QRect& screen);

// Where the panel goes when the desktop does not say where the button is: at
// the top right of `available` (the screen under the pointer, without the
// desktop's bars), 10 from its right end and 4 below its top.
QPoint panel_position_without_button(const QRect& available);

// The drop-down panel: borderless, rounded, dark, opened under the status
// button and hidden again on the next click of the button or on a press
// elsewhere in the program, which still does what it was meant to.
class PopoverWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr int WIDTH = 480;
    static constexpr int HEIGHT = 580;
    static constexpr int MARGIN = 8;
    static constexpr int GAP_BELOW_BUTTON = 4;
    static constexpr int SCREEN_EDGE = 10;
    static constexpr qreal CORNER_RADIUS = 10;

    // An empty panel that watches the program's presses; not shown.
    PopoverWindow();
    // Holds `content_widget`; otherwise the same.
    explicit PopoverWindow(QWidget* content_widget);

    void set_content(QWidget* widget);
    // The widget added last, or none from an empty panel.
    QWidget* take_content();
    // Hides a visible panel; otherwise places it, shows, raises and activates it.
    void toggle(const std::optional<QRectF>& button_frame);
    void position_below_status_item(const std::optional<QRectF>& button_frame);

protected:
    void paintEvent(QPaintEvent* event) override;
    // A press outside the panel hides it, unless it lands in one of the
    // panel's own pop-ups or dialogs; the press always goes on to its receiver.
    bool eventFilter(QObject* obj, QEvent* event) override;

private:
    bool belongs_to_panel(QObject* receiver) const;

    QVBoxLayout* _layout;
};

// The ordinary window that holds the content while it is popped out of the
// panel. Closing it is refused and reported as `closed`.
class DetachedWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr int MIN_WIDTH = 480;
    static constexpr int MIN_HEIGHT = 580;
    static constexpr int MARGIN = 8;

    DetachedWindow();

    void set_content(QWidget* widget);
    // The widget added first, or none from an empty window.
    QWidget* take_content();

signals:
    void closed();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QVBoxLayout* _layout;
};

}  // namespace quillora
