#pragma once

#include <QPoint>
#include <QRect>

#include <memory>
#include <optional>
#include <string>

// Our layer over what the panel's placement asks of the displays: the whole
// frame of the screen that holds a point, and the area free of the desktop's
// own bars on the screen under the mouse pointer. On Linux the back end is
// QScreen; tests install a scripted one to lay out several displays.
namespace quillora::platform {

class ScreenPlatform {
public:
    virtual ~ScreenPlatform() = default;
    // The full geometry of the screen holding `point` (Qt's global
    // coordinates); none when no screen holds it.
    virtual std::optional<QRect> screen_geometry_at(QPoint point) = 0;
    // The available geometry (without top bar, docks and panels) of the
    // screen under the mouse pointer, or of the primary screen.
    virtual QRect available_geometry_under_pointer() = 0;
};

ScreenPlatform& screen_platform();

std::unique_ptr<ScreenPlatform> replace_screen_platform(std::unique_ptr<ScreenPlatform> platform);

// Why no window can be shown (no display server to connect to), or none
// when one can. Checked before the Qt application is made, whose platform
// start would abort the process instead.
std::optional<std::string> display_unavailable_reason();

}  // namespace quillora::platform
