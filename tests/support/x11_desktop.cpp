#include "support/x11_desktop.h"

#include <QElapsedTimer>
#include <QRect>
#include <QSet>
#include <QTest>
#include <QThread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <functional>
#include <vector>

namespace quillora::testing::x11 {
namespace {

struct DisplayCloser {
    void operator()(Display* display) const {
        if (display) XCloseDisplay(display);
    }
};
using DisplayConnection = std::unique_ptr<Display, DisplayCloser>;

// Other processes' windows come and go while the tests walk the tree, so a
// request about a window that has just vanished is answered with BadWindow.
// Xlib's default handler would end the test process (and hang it in its exit
// handlers); here such a reply only makes that one request fail.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

DisplayConnection open_display() {
    XSetErrorHandler(ignore_x_error);
    return DisplayConnection(XOpenDisplay(nullptr));
}

std::optional<std::int64_t> window_pid(Display* display, Window window) {
    const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
    if (pid_atom == None) return std::nullopt;
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &remaining,
                           &data) != Success) {
        return std::nullopt;
    }
    std::optional<std::int64_t> pid;
    if (data && count == 1 && format == 32) pid = static_cast<std::int64_t>(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
    return pid;
}

QString window_title(Display* display, Window window) {
    char* name = nullptr;
    if (!XFetchName(display, window, &name) || !name) return {};
    const QString title = QString::fromUtf8(name);
    XFree(name);
    return title;
}

void each_window(Display* display, Window parent, const std::function<void(Window)>& visit) {
    Window root = 0;
    Window parent_of = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, parent, &root, &parent_of, &children, &count)) return;
    for (unsigned int i = 0; i < count; ++i) {
        visit(children[i]);
        each_window(display, children[i], visit);
    }
    if (children) XFree(children);
}

}  // namespace

bool xdotool(const QStringList& arguments, const QString& display) {
    QProcess tool;
    if (!display.isEmpty()) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), display);
        tool.setProcessEnvironment(environment);
    }
    tool.start(QStringLiteral("xdotool"), arguments);
    return tool.waitForFinished(10000) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
}

Tray::Tray() {
    trayer_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    trayer_.start(QStringLiteral("trayer"),
                  {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"), QStringLiteral("right"),
                   QStringLiteral("--widthtype"), QStringLiteral("request"), QStringLiteral("--height"),
                   QStringLiteral("24"), QStringLiteral("--SetDockType"), QStringLiteral("true")});
}

Tray::~Tray() {
    trayer_.terminate();
    if (!trayer_.waitForFinished(5000)) {
        trayer_.kill();
        trayer_.waitForFinished(5000);
    }
    // The server gives the selection up when it has handled the tray's
    // disconnection, which can be a moment after the process has ended.
    QElapsedTimer clock;
    clock.start();
    while (tray_present() && clock.elapsed() < 5000) QThread::msleep(10);
}

bool Tray::wait_until_ready(std::chrono::milliseconds limit) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < limit.count()) {
        if (tray_present()) return true;
        QThread::msleep(50);
    }
    return false;
}

bool park_pointer() {
    const DisplayConnection display = open_display();
    if (!display) return false;
    const int screen = DefaultScreen(display.get());
    XWarpPointer(display.get(), None, DefaultRootWindow(display.get()), 0, 0, 0, 0,
                 DisplayWidth(display.get(), screen) - 1, DisplayHeight(display.get(), screen) - 1);
    XSync(display.get(), False);
    return true;
}

bool tray_present() {
    const DisplayConnection display = open_display();
    if (!display) return false;
    const Atom selection = XInternAtom(display.get(), "_NET_SYSTEM_TRAY_S0", False);
    return XGetSelectionOwner(display.get(), selection) != None;
}

std::optional<std::uint64_t> find_window(const QString& title, std::int64_t pid) {
    const DisplayConnection display = open_display();
    if (!display) return std::nullopt;
    std::optional<std::uint64_t> found;
    each_window(display.get(), DefaultRootWindow(display.get()), [&](Window window) {
        if (found) return;
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display.get(), window, &attributes) || attributes.map_state != IsViewable) return;
        if (window_title(display.get(), window) != title) return;
        if (pid != 0 && window_pid(display.get(), window) != pid) return;
        found = window;
    });
    return found;
}

std::vector<std::uint64_t> windows_of(std::int64_t pid) {
    std::vector<std::uint64_t> found;
    const DisplayConnection display = open_display();
    if (!display) return found;
    each_window(display.get(), DefaultRootWindow(display.get()), [&](Window window) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display.get(), window, &attributes) || attributes.map_state != IsViewable) return;
        if (window_pid(display.get(), window) == pid) found.push_back(window);
    });
    return found;
}

std::optional<QRect> window_geometry(std::uint64_t window) {
    const DisplayConnection display = open_display();
    if (!display) return std::nullopt;
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display.get(), window, &attributes)) return std::nullopt;
    int x = 0;
    int y = 0;
    Window child = 0;
    XTranslateCoordinates(display.get(), window, DefaultRootWindow(display.get()), 0, 0, &x, &y, &child);
    return QRect(x, y, attributes.width, attributes.height);
}

bool request_close(std::uint64_t window) {
    const DisplayConnection display = open_display();
    if (!display) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display.get(), "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display.get(), "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    const bool sent = XSendEvent(display.get(), window, False, NoEventMask, &event) != 0;
    XSync(display.get(), False);
    return sent;
}

QImage grab_screen(const QRect& wanted) {
    const DisplayConnection display = open_display();
    if (!display) return {};
    const int screen = DefaultScreen(display.get());
    const QRect area =
        wanted.intersected(QRect(0, 0, DisplayWidth(display.get(), screen), DisplayHeight(display.get(), screen)));
    if (area.isEmpty()) return {};
    XImage* pixels =
        XGetImage(display.get(), DefaultRootWindow(display.get()), area.x(), area.y(),
                  static_cast<unsigned>(area.width()), static_cast<unsigned>(area.height()), AllPlanes, ZPixmap);
    if (!pixels) return {};
    QImage image(area.size(), QImage::Format_RGB32);
    for (int y = 0; y < area.height(); ++y) {
        for (int x = 0; x < area.width(); ++x) {
            image.setPixel(x, y, static_cast<QRgb>(XGetPixel(pixels, x, y) | 0xff000000u));
        }
    }
    XDestroyImage(pixels);
    return image;
}

bool wait_until_drawn(const QRect& area, int colours, std::chrono::milliseconds limit) {
    return QTest::qWaitFor([&] { return distinct_colours(grab_screen(area)) > colours; },
                           static_cast<int>(limit.count()));
}

int distinct_colours(const QImage& image) {
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) colours.insert(image.pixel(x, y));
    }
    return static_cast<int>(colours.size());
}

}  // namespace quillora::testing::x11
