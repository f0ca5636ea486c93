#pragma once

#include "platform/status_item.h"

#include <QRectF>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace quillora {

// Receives the status button's action and the quit item's action: a right
// mouse-up pops up the "Quit Quillora" menu, anything else is a click.
class StatusBarDelegate {
public:
    StatusBarDelegate(std::function<void()> on_click, std::function<void()> on_quit);

    // The button's action, for a left and for a right mouse-up.
    void status_item_clicked(platform::StatusItem& sender);
    // The menu item's action.
    void quit_clicked();

private:
    // Builds the menu on first use and pops it up at the button.
    void _show_quit_menu(platform::StatusItem& sender);

    std::function<void()> _on_click;
    std::function<void()> _on_quit;
    std::unique_ptr<platform::StatusMenu> _quit_menu;  // none until the first right click
};

// The program's item in the desktop's status area: the normal icon, or the
// recording icon while a recording runs, with the fall-backs: the icon file,
// then the "mdi.brain" glyph, then the title "QU".
class StatusBarController {
public:
    // Must be called on the main thread once the application exists; the
    // item is in the status area, showing the normal icon, when it returns.
    // The icons are read once, from `icon_folder`.
    StatusBarController(std::function<void()> on_click, std::function<void()> on_quit,
                        const std::filesystem::path& icon_folder = default_icon_folder());
    ~StatusBarController();
    StatusBarController(const StatusBarController&) = delete;
    StatusBarController& operator=(const StatusBarController&) = delete;

    // The recording image when `recording` and it was loaded; else the normal one.
    void set_recording(bool recording);
    // The frame of the button's window in Qt's global coordinates; none when
    // the desktop does not say where the button is.
    std::optional<QRectF> get_button_frame() const;

    static constexpr double ICON_POINTS = 18;
    static constexpr const char* FALLBACK_GLYPH = "mdi.brain";
    static constexpr const char* FALLBACK_COLOR = "white";
    static constexpr int FALLBACK_PIXELS = 36;
    static constexpr const char* FALLBACK_TITLE = "QU";

    // The folder holding icon.png and icon_recording.png: "resources" beside the program.
    static std::filesystem::path default_icon_folder();

private:
    void _load_icons(const std::filesystem::path& folder);
    static std::optional<platform::StatusImage> _load_template_image(const std::filesystem::path& path,
                                                                     bool is_template = true);
    static std::optional<platform::StatusImage> _render_icon_font_fallback();
    void _set_icon(std::optional<platform::StatusImage> image);

    std::unique_ptr<platform::StatusItem> _status_item;
    std::unique_ptr<StatusBarDelegate> _delegate;
    std::optional<platform::StatusImage> _icon_normal;
    std::optional<platform::StatusImage> _icon_recording;
};

}  // namespace quillora
