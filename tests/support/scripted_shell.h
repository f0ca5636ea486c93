#pragma once

#include "platform/hotkey.h"
#include "platform/permissions.h"
#include "platform/screen.h"
#include "platform/status_item.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Scripted back ends of the shell's platform layers, for what no desktop
// answers on demand in a test: a status area that is there or not and clicks
// of a given kind, key presses seen by a global listener, several displays,
// permission prompts that answer later. Installed for the life of a Scoped*
// object.
namespace quillora::testing {

class ScriptedStatusItems;

class ScriptedMenu : public platform::StatusMenu {
public:
    struct Item {
        std::string title;
        std::string key_equivalent;
        std::function<void()> action;
    };
    std::vector<Item> items;

    void add_item(const std::string& title, const std::string& key_equivalent, std::function<void()> action) override {
        items.push_back({title, key_equivalent, std::move(action)});
    }
};

class ScriptedStatusItem : public platform::StatusItem {
public:
    explicit ScriptedStatusItem(ScriptedStatusItems& owner);
    ~ScriptedStatusItem() override;

    // What the button shows now, and the frame the desktop reports.
    std::optional<platform::StatusImage> image;
    std::string title;
    std::optional<QRectF> frame;
    // Every image shown, in order (none for a cleared image).
    std::vector<std::optional<platform::StatusImage>> images_shown;
    // The menus popped up at the button, in order.
    std::vector<platform::StatusMenu*> menus_popped;

    void set_action(std::function<void()> action) override { action_ = std::move(action); }
    void set_image(const std::optional<platform::StatusImage>& shown) override;
    void set_title(const std::string& shown) override { title = shown; }
    std::optional<QRectF> window_frame() override { return frame; }
    void pop_up_menu(platform::StatusMenu& menu) override { menus_popped.push_back(&menu); }

    // Sends the button's action as the desktop does for an event of `type`
    // (none: an action that arrives outside any event).
    void click(std::optional<platform::StatusEventType> type);
    // Runs the item titled `title` of the menu popped up last; false when
    // there is no such item.
    bool choose(const std::string& title);

private:
    ScriptedStatusItems& owner_;
    std::function<void()> action_;
};

class ScriptedStatusItems : public platform::StatusItemPlatform {
public:
    bool available = true;
    int menus_made = 0;

    // The item made last and still alive, or null.
    ScriptedStatusItem* item() const { return items_.empty() ? nullptr : items_.back(); }

    bool is_available() override { return available; }
    std::unique_ptr<platform::StatusItem> make_status_item() override;
    std::unique_ptr<platform::StatusMenu> make_menu() override;
    std::optional<platform::StatusEventType> current_event() override { return current_; }
    // Presses on this widget count as presses on the status button.
    const QObject* button_window = nullptr;
    bool is_button_window(const QObject* receiver) override { return receiver && receiver == button_window; }

private:
    friend class ScriptedStatusItem;
    std::vector<ScriptedStatusItem*> items_;
    std::optional<platform::StatusEventType> current_;
};

// A listener that hears the keys a test types, on a thread of its own.
class ScriptedHotkeys : public platform::HotkeyPlatform {
public:
    int listeners_made = 0;
    int listeners_started = 0;
    int listeners_stopped = 0;
    std::vector<std::string> descriptions;  // of the listener made last

    std::unique_ptr<platform::KeyboardListener> make_listener(
        std::map<std::string, platform::HotkeyAction> hotkeys) override;

    // Presses `keys` in order, then releases them in reverse, on a thread of
    // the listener made last, and returns when that thread has handled them.
    // False when no listener exists.
    bool type(const std::vector<std::string>& keys);

private:
    friend class ScriptedListener;
    std::mutex lock_;
    class ScriptedListener* last_ = nullptr;
};

class ScriptedScreens : public platform::ScreenPlatform {
public:
    std::vector<QRect> screens{QRect(0, 0, 1512, 982)};
    QRect available{0, 25, 1512, 957};

    std::optional<QRect> screen_geometry_at(QPoint point) override;
    QRect available_geometry_under_pointer() override { return available; }
};

// Permission prompts the test answers, each on a thread of its own.
class ScriptedPermissions : public platform::PermissionPlatform {
public:
    platform::MicrophoneAuthorization status = platform::MicrophoneAuthorization::NotDetermined;

    platform::MicrophoneAuthorization microphone_authorization_status() override { return status; }
    void request_microphone_access(std::function<void(bool granted)> handler) override;
    void get_shareable_content(std::function<void(const std::optional<std::string>& error)> handler) override;

    // Answer the oldest outstanding request or query on a new thread and
    // return once it has run; false when none is outstanding.
    bool answer_microphone(bool granted);
    bool answer_content(const std::optional<std::string>& error);
    std::size_t outstanding() const;

private:
    mutable std::mutex lock_;
    std::deque<std::function<void(bool)>> microphone_;
    std::deque<std::function<void(const std::optional<std::string>&)>> content_;
};

// Installs a scripted back end for the life of the object and the previous
// one again afterwards.
template <class Scripted, class Layer, std::unique_ptr<Layer> (*Replace)(std::unique_ptr<Layer>)>
class ScopedLayer {
public:
    ScopedLayer() {
        auto scripted = std::make_unique<Scripted>();
        scripted_ = scripted.get();
        previous_ = Replace(std::move(scripted));
    }
    ~ScopedLayer() { Replace(std::move(previous_)); }
    ScopedLayer(const ScopedLayer&) = delete;
    ScopedLayer& operator=(const ScopedLayer&) = delete;

    Scripted* operator->() const { return scripted_; }
    Scripted& operator*() const { return *scripted_; }

private:
    Scripted* scripted_;
    std::unique_ptr<Layer> previous_;
};

using ScopedStatusItems =
    ScopedLayer<ScriptedStatusItems, platform::StatusItemPlatform, &platform::replace_status_item_platform>;
using ScopedHotkeys = ScopedLayer<ScriptedHotkeys, platform::HotkeyPlatform, &platform::replace_hotkey_platform>;
using ScopedScreens = ScopedLayer<ScriptedScreens, platform::ScreenPlatform, &platform::replace_screen_platform>;
using ScopedPermissions =
    ScopedLayer<ScriptedPermissions, platform::PermissionPlatform, &platform::replace_permission_platform>;

}  // namespace quillora::testing
