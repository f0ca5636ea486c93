#include "menubar/popover_window.h"

#include "platform/screen.h"
#include "platform/status_item.h"

#include <QApplication>
#include <QCloseEvent>
#include <QColor>
#include <QLayoutItem>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <QWindow>

#include <cmath>
#include <memory>

namespace quillora {
namespace {

constexpr QColor PANEL_FILL(30, 30, 30, 245);
constexpr QColor PANEL_OUTLINE(60, 60, 60);

QWidget* take_layout_item(QVBoxLayout* layout, int index) {
    if (layout->count() == 0) return nullptr;
    const std::unique_ptr<QLayoutItem> item(layout->takeAt(index));  // only wraps the widget
    return item->widget();
}

}  // namespace

QPoint panel_position(const QRectF& button, const QRect& screen) {
    constexpr int width = PopoverWindow::WIDTH;
    int x = static_cast<int>(std::trunc(button.x() + button.width() / 2 - width / 2.0));
    int y = static_cast<int>(std::trunc(button.y() + button.height() + PopoverWindow::GAP_BELOW_BUTTON));
    const int screen_right = screen.x() + screen.width();
    if (x + width > screen_right) x = screen_right - width - PopoverWindow::SCREEN_EDGE;
    if (x < screen.x() + PopoverWindow::SCREEN_EDGE) x = screen.x() + PopoverWindow::SCREEN_EDGE;
    if (y + PopoverWindow::HEIGHT > screen.y() + screen.height()) {
        y = static_cast<int>(std::trunc(button.y() - PopoverWindow::GAP_BELOW_BUTTON - PopoverWindow::HEIGHT));
    }
    return {x, y};
}

QPoint panel_position_without_button(const QRect& available) {
    return {available.x() + available.width() - PopoverWindow::WIDTH - PopoverWindow::SCREEN_EDGE,
            available.y() + PopoverWindow::GAP_BELOW_BUTTON};
}

PopoverWindow::PopoverWindow()
    : QWidget(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool), _layout(new QVBoxLayout(this)) {
    setAttribute(Qt::WA_TranslucentBackground);
    _layout->setContentsMargins(MARGIN, MARGIN, MARGIN, MARGIN);
    _layout->setSpacing(0);
    setFixedSize(WIDTH, HEIGHT);
    qApp->installEventFilter(this);
}

PopoverWindow::PopoverWindow(QWidget* content_widget) : PopoverWindow() { set_content(content_widget); }

void PopoverWindow::set_content(QWidget* widget) { _layout->addWidget(widget); }

QWidget* PopoverWindow::take_content() { return take_layout_item(_layout, _layout->count() - 1); }

void PopoverWindow::toggle(const std::optional<QRectF>& button_frame) {
    if (isVisible()) {
        hide();
        return;
    }
    position_below_status_item(button_frame);
    show();
    raise();
    activateWindow();
}

void PopoverWindow::position_below_status_item(const std::optional<QRectF>& button_frame) {
    platform::ScreenPlatform& screens = platform::screen_platform();
    if (!button_frame) {
        move(panel_position_without_button(screens.available_geometry_under_pointer()));
        return;
    }
    const std::optional<QRect> screen = screens.screen_geometry_at(button_frame->center().toPoint());
    move(panel_position(*button_frame, screen.value_or(screens.available_geometry_under_pointer())));
}

void PopoverWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(0, 0, width(), height()), CORNER_RADIUS, CORNER_RADIUS);
    painter.fillPath(path, PANEL_FILL);
    painter.setPen(PANEL_OUTLINE);
    painter.drawPath(path);
}

bool PopoverWindow::eventFilter(QObject* obj, QEvent* event) {
    // Every event of the program passes here: the type decides first.
    if (event->type() != QEvent::MouseButtonPress) return false;
    if (!isVisible()) return false;
    const QPoint point = static_cast<QMouseEvent*>(event)->globalPosition().toPoint();
    if (geometry().contains(point)) return false;
    if (belongs_to_panel(obj)) return false;
    // A click on the status button reaches the tray item, whose toggle hides the panel.
    if (platform::status_item_platform().is_button_window(obj)) return false;
    // Every press seen here lands in one of the program's own windows (the
    // audit window, a window of a dialog): the panel gives way, and the press
    // still reaches the button it was meant for.
    hide();
    return false;
}

// A pop-up (a menu, a combo box's list) or a window whose parents or owners
// lead to the panel (a dialog or message box opened from a page) is part of it.
bool PopoverWindow::belongs_to_panel(QObject* receiver) const {
    if (const auto* widget = qobject_cast<const QWidget*>(receiver)) {
        for (const QWidget* window = widget->window(); window;
             window = window->parentWidget() ? window->parentWidget()->window() : nullptr) {
            if (window == this || window->windowType() == Qt::Popup) return true;
            // A dialog made without a parent names the window it belongs to.
            if (QWindow* handle = window->windowHandle(); handle && handle->transientParent()) {
                return belongs_to_panel(handle);
            }
        }
        return false;
    }
    if (const auto* window = qobject_cast<const QWindow*>(receiver)) {
        const QWindow* panel = windowHandle();
        for (const QWindow* each = window; each;
             each = each->transientParent() ? each->transientParent() : each->parent()) {
            if ((panel && each == panel) || each->type() == Qt::Popup) return true;
        }
    }
    return false;
}

DetachedWindow::DetachedWindow() : _layout(new QVBoxLayout(this)) {
    setWindowTitle(QStringLiteral("Quillora"));
    setMinimumSize(MIN_WIDTH, MIN_HEIGHT);
    setStyleSheet(QStringLiteral("background-color: #1e1e1e;"));
    _layout->setContentsMargins(MARGIN, MARGIN, MARGIN, MARGIN);
}

void DetachedWindow::set_content(QWidget* widget) { _layout->addWidget(widget); }

QWidget* DetachedWindow::take_content() { return take_layout_item(_layout, 0); }

void DetachedWindow::closeEvent(QCloseEvent* event) {
    emit closed();
    event->ignore();
}

}  // namespace quillora
