#pragma once

#include <QImage>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

// What the tests under Xvfb do as the user and the desktop would: type keys
// and click through XTEST (xdotool), run an XEmbed tray (trayer), find a
// program's windows and take pictures of the screen. Tests that use these
// hold the lock "x11_desktop", so only one of them types or owns the tray.
namespace quillora::testing::x11 {

// Runs xdotool with `arguments` and waits for it; false when it failed. It
// types on `display` when one is named, else on the one of DISPLAY.
bool xdotool(const QStringList& arguments, const QString& display = {});

// An XEmbed tray (trayer) on the display for the life of the object.
class Tray {
public:
    Tray();
    // Ends the tray and waits until the selection has no owner, so the next
    // program started finds no tray going away.
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // Waits until the tray owns the system-tray selection.
    bool wait_until_ready(std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    QProcess trayer_;
};

// Moves the pointer to the bottom-right corner of the screen, where no test
// puts a window: keys typed then reach no other program's window (the focus
// follows the pointer on the bare server), and no window stays hovered.
bool park_pointer();

// Whether some client owns the system-tray selection of screen 0.
bool tray_present();

// A mapped top-level window whose title is `title` and whose process (by
// _NET_WM_PID) is `pid` (any process when 0); its X id.
std::optional<std::uint64_t> find_window(const QString& title, std::int64_t pid = 0);
// Every mapped window of the process `pid` (by _NET_WM_PID), outermost first.
std::vector<std::uint64_t> windows_of(std::int64_t pid);
// The window's frame on the screen.
std::optional<QRect> window_geometry(std::uint64_t window);
// Asks the window to close, as a window manager's close button does.
bool request_close(std::uint64_t window);

// The screen's pixels in `area`, or in the part of it on the screen.
QImage grab_screen(const QRect& area);

// Waits until the screen shows more than `colours` colours in `area`: a
// window is blank from the moment it is mapped until its program has drawn
// it, which on a loaded machine can take a good while. Handles the calling
// thread's events meanwhile, so a window of the test's own gets drawn. False
// when the time is up.
bool wait_until_drawn(const QRect& area, int colours = 2, std::chrono::milliseconds limit = std::chrono::seconds(20));

// How many different colours the picture holds: a blank picture has one.
int distinct_colours(const QImage& image);

}  // namespace quillora::testing::x11
