#include "platform/screen.h"

#include "platform/installed_platform.h"
#include "platform/linux/x11_display.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QStringList>

#include <filesystem>

namespace quillora::platform {
namespace {

// Qt's own screens serve every desktop Qt runs on.
class QtScreens : public ScreenPlatform {
public:
    std::optional<QRect> screen_geometry_at(QPoint point) override {
        const QScreen* screen = QGuiApplication::screenAt(point);
        if (!screen) return std::nullopt;
        return screen->geometry();
    }

    QRect available_geometry_under_pointer() override {
        const QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
        if (!screen) screen = QGuiApplication::primaryScreen();
        return screen ? screen->availableGeometry() : QRect();
    }
};

std::unique_ptr<ScreenPlatform> system_screens() { return std::make_unique<QtScreens>(); }

InstalledPlatform<ScreenPlatform>& installed() {
    static InstalledPlatform<ScreenPlatform> platform(&system_screens);
    return platform;
}

// The platform plug-ins named by QT_QPA_PLATFORM ("xcb", "wayland;xcb",
// "offscreen:size=..."), without their arguments.
QStringList requested_platforms() {
    QStringList names;
    const QString variable = qEnvironmentVariable("QT_QPA_PLATFORM");
    for (const QString& entry : variable.split(u';', Qt::SkipEmptyParts)) names << entry.section(u':', 0, 0).trimmed();
    return names;
}

bool needs_display_server(const QStringList& platforms) {
    if (platforms.isEmpty()) return true;
    for (const QString& name : platforms) {
        if (name == u"xcb" || name.startsWith(u"wayland")) return true;
    }
    return false;
}

bool wayland_socket_exists() {
    const QString name = qEnvironmentVariable("WAYLAND_DISPLAY");
    if (name.isEmpty()) return false;
    std::filesystem::path socket = name.toStdString();
    if (socket.is_relative())
        socket = std::filesystem::path(qEnvironmentVariable("XDG_RUNTIME_DIR").toStdString()) / socket;
    std::error_code ignored;
    return std::filesystem::exists(socket, ignored);
}

}  // namespace

ScreenPlatform& screen_platform() { return installed().get(); }

std::unique_ptr<ScreenPlatform> replace_screen_platform(std::unique_ptr<ScreenPlatform> platform) {
    return installed().replace(std::move(platform));
}

std::optional<std::string> display_unavailable_reason() {
    // Plug-ins such as "offscreen" draw without a display server.
    if (!needs_display_server(requested_platforms())) return std::nullopt;
    if (wayland_socket_exists()) return std::nullopt;
    const QString display = qEnvironmentVariable("DISPLAY");
    if (display.isEmpty())
        return "there is no display to show its window on (neither DISPLAY nor WAYLAND_DISPLAY is set)";
    if (!x11::can_open_display()) return "cannot connect to the display " + display.toStdString();
    return std::nullopt;
}

}  // namespace quillora::platform
