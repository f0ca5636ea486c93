#pragma once

#include <QImage>
#include <QObject>
#include <QRectF>
#include <QSizeF>

#include <functional>
#include <memory>
#include <optional>
#include <string>

// Our layer over what the status-bar item uses of the desktop: an item in the
// system's status area whose button shows an image or a short title and sends
// one action for a left and for a right mouse-up, the event being handled when
// the action arrives, a menu popped up at the button, and the frame of the
// button's window. On Linux the back end is QSystemTrayIcon (StatusNotifierItem
// or XEmbed, whichever the desktop offers) with a QMenu; tests install a
// scripted one.
namespace quillora::platform {

// The kind of the event that led to an action. Only the right mouse-up is
// told apart; everything else counts as a click.
enum class StatusEventType { LeftMouseUp, RightMouseUp, Other };

// An image for the button, shown at `size` points. A template image is drawn
// by the desktop in the status area's own colour; the other kind in its own.
struct StatusImage {
    QImage pixels;
    QSizeF size{18, 18};
    bool is_template = true;
};

// A menu of plain items; each item's action runs on the main thread.
class StatusMenu {
public:
    virtual ~StatusMenu() = default;
    virtual void add_item(const std::string& title, const std::string& key_equivalent,
                          std::function<void()> action) = 0;
};

class StatusItem {
public:
    virtual ~StatusItem() = default;
    // Called on the main thread for every left and right mouse-up on the button.
    virtual void set_action(std::function<void()> action) = 0;
    // None clears the image.
    virtual void set_image(const std::optional<StatusImage>& image) = 0;
    virtual void set_title(const std::string& title) = 0;
    // The frame of the button's window in Qt's global coordinates (top-left
    // origin, y downwards); none while the button is in no window or the
    // desktop does not say where it is.
    virtual std::optional<QRectF> window_frame() = 0;
    // Pops the menu up at the button and returns; the item keeps sending its
    // action for later clicks.
    virtual void pop_up_menu(StatusMenu& menu) = 0;
};

class StatusItemPlatform {
public:
    virtual ~StatusItemPlatform() = default;
    // Whether the desktop has a status area at all right now.
    virtual bool is_available() = 0;
    // A new item in the status area; it stays there until it is destroyed.
    virtual std::unique_ptr<StatusItem> make_status_item() = 0;
    virtual std::unique_ptr<StatusMenu> make_menu() = 0;
    // The kind of the event whose action is running; none outside an action.
    virtual std::optional<StatusEventType> current_event() = 0;
    // Whether `receiver` (a widget or a window) is the window of a status
    // button, where a desktop docks the program's own window (an XEmbed tray)
    // rather than drawing the button itself.
    virtual bool is_button_window(const QObject* receiver) = 0;
};

StatusItemPlatform& status_item_platform();

// Installs `platform` (none: the system's own back end again) and returns the
// one it replaces.
std::unique_ptr<StatusItemPlatform> replace_status_item_platform(std::unique_ptr<StatusItemPlatform> platform);

}  // namespace quillora::platform
