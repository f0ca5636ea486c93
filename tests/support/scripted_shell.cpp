#include "support/scripted_shell.h"

#include <algorithm>

namespace quillora::testing {

// ---- status items ----

ScriptedStatusItem::ScriptedStatusItem(ScriptedStatusItems& owner) : owner_(owner) { owner_.items_.push_back(this); }

ScriptedStatusItem::~ScriptedStatusItem() { std::erase(owner_.items_, this); }

void ScriptedStatusItem::set_image(const std::optional<platform::StatusImage>& shown) {
    image = shown;
    images_shown.push_back(shown);
}

void ScriptedStatusItem::click(std::optional<platform::StatusEventType> type) {
    if (!action_) return;
    owner_.current_ = type;
    action_();
    owner_.current_.reset();
}

bool ScriptedStatusItem::choose(const std::string& wanted) {
    if (menus_popped.empty()) return false;
    auto& menu = static_cast<ScriptedMenu&>(*menus_popped.back());
    for (const ScriptedMenu::Item& item : menu.items) {
        if (item.title != wanted) continue;
        item.action();
        return true;
    }
    return false;
}

std::unique_ptr<platform::StatusItem> ScriptedStatusItems::make_status_item() {
    return std::make_unique<ScriptedStatusItem>(*this);
}

std::unique_ptr<platform::StatusMenu> ScriptedStatusItems::make_menu() {
    ++menus_made;
    return std::make_unique<ScriptedMenu>();
}

// ---- hot keys ----

class ScriptedListener : public platform::KeyboardListener {
public:
    ScriptedListener(ScriptedHotkeys& owner, std::map<std::string, platform::HotkeyAction> hotkeys) : owner_(owner) {
        for (auto& [description, action] : hotkeys)
            entries_.push_back({platform::HotkeyMatcher(description), std::move(action)});
        std::lock_guard lock(owner_.lock_);
        owner_.last_ = this;
    }

    ~ScriptedListener() override {
        std::lock_guard lock(owner_.lock_);
        if (owner_.last_ == this) owner_.last_ = nullptr;
    }

    void start() override {
        ++owner_.listeners_started;
        std::lock_guard lock(lock_);
        listening_ = true;
    }

    void stop() override {
        ++owner_.listeners_stopped;
        std::lock_guard lock(lock_);
        listening_ = false;
    }

    void type(const std::vector<std::string>& keys) {
        std::thread listener([&] {
            std::lock_guard lock(lock_);
            if (!listening_) return;
            for (const std::string& key : keys) {
                for (Entry& entry : entries_) {
                    if (entry.matcher.press(key)) entry.action();
                }
            }
            for (auto key = keys.rbegin(); key != keys.rend(); ++key) {
                for (Entry& entry : entries_) entry.matcher.release(*key);
            }
        });
        listener.join();
    }

private:
    struct Entry {
        platform::HotkeyMatcher matcher;
        platform::HotkeyAction action;
    };

    ScriptedHotkeys& owner_;
    std::vector<Entry> entries_;
    std::mutex lock_;
    bool listening_ = false;
};

std::unique_ptr<platform::KeyboardListener> ScriptedHotkeys::make_listener(
    std::map<std::string, platform::HotkeyAction> hotkeys) {
    ++listeners_made;
    descriptions.clear();
    for (const auto& [description, action] : hotkeys) descriptions.push_back(description);
    return std::make_unique<ScriptedListener>(*this, std::move(hotkeys));
}

bool ScriptedHotkeys::type(const std::vector<std::string>& keys) {
    ScriptedListener* listener = nullptr;
    {
        std::lock_guard lock(lock_);
        listener = last_;
    }
    if (!listener) return false;
    listener->type(keys);
    return true;
}

// ---- screens ----

std::optional<QRect> ScriptedScreens::screen_geometry_at(QPoint point) {
    for (const QRect& screen : screens) {
        if (screen.contains(point)) return screen;
    }
    return std::nullopt;
}

// ---- permissions ----

void ScriptedPermissions::request_microphone_access(std::function<void(bool granted)> handler) {
    std::lock_guard lock(lock_);
    microphone_.push_back(std::move(handler));
}

void ScriptedPermissions::get_shareable_content(std::function<void(const std::optional<std::string>& error)> handler) {
    std::lock_guard lock(lock_);
    content_.push_back(std::move(handler));
}

bool ScriptedPermissions::answer_microphone(bool granted) {
    std::function<void(bool)> handler;
    {
        std::lock_guard lock(lock_);
        if (microphone_.empty()) return false;
        handler = std::move(microphone_.front());
        microphone_.pop_front();
    }
    std::thread([&] { handler(granted); }).join();
    return true;
}

bool ScriptedPermissions::answer_content(const std::optional<std::string>& error) {
    std::function<void(const std::optional<std::string>&)> handler;
    {
        std::lock_guard lock(lock_);
        if (content_.empty()) return false;
        handler = std::move(content_.front());
        content_.pop_front();
    }
    std::thread([&] { handler(error); }).join();
    return true;
}

std::size_t ScriptedPermissions::outstanding() const {
    std::lock_guard lock(lock_);
    return microphone_.size() + content_.size();
}

}  // namespace quillora::testing
