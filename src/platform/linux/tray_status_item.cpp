#include "platform/linux/tray_status_item.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QFont>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QWindow>

namespace quillora::platform::tray {
namespace {

constexpr int TITLE_ICON_PIXELS = 36;

std::optional<StatusEventType>& running_event() {
    static std::optional<StatusEventType> event;  // main thread only
    return event;
}

StatusEventType event_type(QSystemTrayIcon::ActivationReason reason) {
    switch (reason) {
        case QSystemTrayIcon::Trigger:
            return StatusEventType::LeftMouseUp;
        case QSystemTrayIcon::Context:
            return StatusEventType::RightMouseUp;
        default:
            return StatusEventType::Other;
    }
}

QPixmap title_pixmap(const std::string& title) {
    QPixmap pixmap(TITLE_ICON_PIXELS, TITLE_ICON_PIXELS);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::TextAntialiasing);
    QFont font = painter.font();
    font.setBold(true);
    font.setPixelSize(TITLE_ICON_PIXELS / 2);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(pixmap.rect(), Qt::AlignCenter, QString::fromStdString(title));
    return pixmap;
}

class TrayMenu : public StatusMenu {
public:
    void add_item(const std::string& title, const std::string& key_equivalent, std::function<void()> action) override {
        QAction* item = menu.addAction(QString::fromStdString(title));
        // A key equivalent goes with the Command key; here that is Control.
        if (!key_equivalent.empty()) {
            item->setShortcut(QKeySequence(QStringLiteral("Ctrl+") + QString::fromStdString(key_equivalent).toUpper()));
        }
        QObject::connect(item, &QAction::triggered, item, [action = std::move(action)] { action(); });
    }

    QMenu menu;
};

class TrayStatusItem : public StatusItem {
public:
    TrayStatusItem() {
        QObject::connect(&icon_, &QSystemTrayIcon::activated, &icon_, [this](QSystemTrayIcon::ActivationReason reason) {
            if (!action_) return;
            running_event() = event_type(reason);
            struct Reset {
                ~Reset() { running_event().reset(); }
            } reset;
            action_();
        });
    }

    void set_action(std::function<void()> action) override { action_ = std::move(action); }

    void set_image(const std::optional<StatusImage>& image) override {
        image_ = image;
        refresh();
    }

    void set_title(const std::string& title) override {
        title_ = title;
        refresh();
    }

    std::optional<QRectF> window_frame() override {
        const QRect frame = icon_.geometry();
        if (frame.isEmpty()) return std::nullopt;
        return QRectF(frame);
    }

    void pop_up_menu(StatusMenu& menu) override { static_cast<TrayMenu&>(menu).menu.popup(QCursor::pos()); }

private:
    void refresh() {
        if (image_)
            icon_.setIcon(QIcon(QPixmap::fromImage(image_->pixels)));
        else if (!title_.empty())
            icon_.setIcon(QIcon(title_pixmap(title_)));
        else
            return;
        icon_.setToolTip(QStringLiteral("Quillora"));
        if (!icon_.isVisible()) icon_.show();
    }

    QSystemTrayIcon icon_;
    std::function<void()> action_;
    std::optional<StatusImage> image_;
    std::string title_;
};

class TrayPlatform : public StatusItemPlatform {
public:
    bool is_available() override { return QSystemTrayIcon::isSystemTrayAvailable(); }
    std::unique_ptr<StatusItem> make_status_item() override { return std::make_unique<TrayStatusItem>(); }
    std::unique_ptr<StatusMenu> make_menu() override { return std::make_unique<TrayMenu>(); }
    std::optional<StatusEventType> current_event() override { return running_event(); }

    bool is_button_window(const QObject* receiver) override {
        const QWidget* widget = qobject_cast<const QWidget*>(receiver);
        if (const auto* window = qobject_cast<const QWindow*>(receiver)) {
            for (const QWidget* top : QApplication::topLevelWidgets()) {
                if (top->windowHandle() == window) widget = top;
            }
        }
        // The widget Qt docks into an XEmbed tray for each tray item.
        return widget && widget->window()->inherits("QSystemTrayIconSys");
    }
};

}  // namespace

std::unique_ptr<StatusItemPlatform> make_status_item_platform() { return std::make_unique<TrayPlatform>(); }

}  // namespace quillora::platform::tray
