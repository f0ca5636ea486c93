#include "menubar/status_bar_macos.h"

#include "services/updater.h"
#include "ui/icons.h"

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QPixmap>

namespace quillora {

StatusBarDelegate::StatusBarDelegate(std::function<void()> on_click, std::function<void()> on_quit)
    : _on_click(std::move(on_click)), _on_quit(std::move(on_quit)) {}

void StatusBarDelegate::status_item_clicked(platform::StatusItem& sender) {
    // Only the kind of the event decides; modifier keys are not looked at.
    const std::optional<platform::StatusEventType> event = platform::status_item_platform().current_event();
    if (event == platform::StatusEventType::RightMouseUp) {
        _show_quit_menu(sender);
        return;
    }
    _on_click();
}

void StatusBarDelegate::quit_clicked() { _on_quit(); }

void StatusBarDelegate::_show_quit_menu(platform::StatusItem& sender) {
    if (!_quit_menu) {
        _quit_menu = platform::status_item_platform().make_menu();
        _quit_menu->add_item("Quit Quillora", "q", [this] { quit_clicked(); });
    }
    sender.pop_up_menu(*_quit_menu);
}

StatusBarController::StatusBarController(std::function<void()> on_click, std::function<void()> on_quit,
                                         const std::filesystem::path& icon_folder)
    : _status_item(platform::status_item_platform().make_status_item()),
      _delegate(std::make_unique<StatusBarDelegate>(std::move(on_click), std::move(on_quit))) {
    _status_item->set_action([this] { _delegate->status_item_clicked(*_status_item); });
    _load_icons(icon_folder);
    _set_icon(_icon_normal);
}

StatusBarController::~StatusBarController() = default;

void StatusBarController::set_recording(bool recording) {
    if (recording && _icon_recording)
        _set_icon(_icon_recording);
    else
        _set_icon(_icon_normal);
}

std::optional<QRectF> StatusBarController::get_button_frame() const { return _status_item->window_frame(); }

std::filesystem::path StatusBarController::default_icon_folder() {
    // The program's code is linked into the executable, so the "resources"
    // folder at the root of the code and the one beside the executable are
    // the same folder.
    return _app_root() / "resources";
}

void StatusBarController::_load_icons(const std::filesystem::path& folder) {
    _icon_normal = _load_template_image(folder / "icon.png");
    _icon_recording = _load_template_image(folder / "icon_recording.png", false);
}

std::optional<platform::StatusImage> StatusBarController::_load_template_image(const std::filesystem::path& path,
                                                                               bool is_template) {
    std::error_code ignored;
    if (!std::filesystem::exists(path, ignored)) return std::nullopt;
    QImage pixels;
    if (!pixels.load(QString::fromStdString(path.string()))) return std::nullopt;
    return platform::StatusImage{
        .pixels = std::move(pixels), .size = {ICON_POINTS, ICON_POINTS}, .is_template = is_template};
}

std::optional<platform::StatusImage> StatusBarController::_render_icon_font_fallback() {
    const QPixmap glyph = ui::icons::pixmap(FALLBACK_GLYPH, QColor(FALLBACK_COLOR), FALLBACK_PIXELS);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    glyph.save(&buffer, "PNG");
    buffer.close();
    QImage pixels;
    if (!pixels.loadFromData(bytes)) return std::nullopt;
    return platform::StatusImage{.pixels = std::move(pixels), .size = {ICON_POINTS, ICON_POINTS}, .is_template = true};
}

void StatusBarController::_set_icon(std::optional<platform::StatusImage> image) {
    if (!image) image = _render_icon_font_fallback();
    if (image) {
        _status_item->set_image(image);
        _status_item->set_title("");
    } else {
        _status_item->set_title(FALLBACK_TITLE);
        _status_item->set_image(std::nullopt);
    }
}

}  // namespace quillora
