#include "platform/linux/x11_hotkey.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace quillora::platform::x11 {

std::string key_name(unsigned long symbol) {
    switch (symbol) {
        case XK_Super_L:
        case XK_Super_R:
            return "<cmd>";
        case XK_Shift_L:
        case XK_Shift_R:
            return "<shift>";
        case XK_Control_L:
        case XK_Control_R:
            return "<ctrl>";
        case XK_Alt_L:
        case XK_Alt_R:
            return "<alt>";
        default:
            break;
    }
    if (symbol >= XK_A && symbol <= XK_Z) return std::string(1, static_cast<char>('a' + (symbol - XK_A)));
    if (symbol > XK_space && symbol <= XK_asciitilde) return std::string(1, static_cast<char>(symbol));
    return {};
}

namespace {

class X11Listener : public KeyboardListener {
public:
    explicit X11Listener(std::map<std::string, HotkeyAction> hotkeys) {
        for (auto& [description, action] : hotkeys) entries_.push_back({HotkeyMatcher(description), std::move(action)});
    }

    ~X11Listener() override {
        stop();
        if (thread_.joinable()) thread_.join();
        if (display_) XCloseDisplay(display_);
        if (wake_ >= 0) close(wake_);
    }

    void start() override {
        if (thread_.joinable() || stopped_) return;
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_ < 0) return;
        // The connection is opened on the listener's thread, so start()
        // returns at once.
        thread_ = std::thread([this] {
            if (open_and_select()) listen();
        });
    }

    void stop() override {
        {
            std::lock_guard lock(action_lock_);
            stopped_ = true;
        }
        if (wake_ >= 0) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = write(wake_, &one, sizeof one);
        }
    }

private:
    struct Entry {
        HotkeyMatcher matcher;
        HotkeyAction action;
    };

    // The listener's own connection, listening to raw key events; false (and
    // no connection) without an X display or its input extension.
    bool open_and_select() {
        display_ = XOpenDisplay(nullptr);
        if (!display_) return false;
        if (select_raw_key_events()) return true;
        XCloseDisplay(display_);
        display_ = nullptr;
        return false;
    }

    bool select_raw_key_events() {
        int event_base = 0;
        int error_base = 0;
        if (!XQueryExtension(display_, "XInputExtension", &input_opcode_, &event_base, &error_base)) return false;
        int major = 2;
        int minor = 0;
        if (XIQueryVersion(display_, &major, &minor) != Success) return false;
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawKeyPress);
        XISetMask(bits, XI_RawKeyRelease);
        XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
        XISelectEvents(display_, DefaultRootWindow(display_), &mask, 1);
        // Once the server has the selection, every later key is heard.
        XSync(display_, False);
        return true;
    }

    void listen() {
        pollfd sources[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_, POLLIN, 0}};
        while (!stop_requested()) {
            while (XPending(display_) > 0 && !stop_requested()) handle_next_event();
            if (poll(sources, 2, -1) < 0 && errno != EINTR) return;
            if (sources[1].revents != 0) return;
            if (sources[0].revents & (POLLERR | POLLHUP)) return;
        }
    }

    bool stop_requested() {
        std::lock_guard lock(action_lock_);
        return stopped_;
    }

    void handle_next_event() {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == MappingNotify) {
            XRefreshKeyboardMapping(&event.xmapping);
            return;
        }
        XGenericEventCookie* cookie = &event.xcookie;
        if (cookie->type != GenericEvent || cookie->extension != input_opcode_) return;
        if (!XGetEventData(display_, cookie)) return;
        const int kind = cookie->evtype;
        const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
        const std::string key = key_name(XkbKeycodeToKeysym(display_, static_cast<KeyCode>(raw->detail), 0, 0));
        XFreeEventData(display_, cookie);
        if (key.empty()) return;
        if (kind == XI_RawKeyPress)
            handle_press(key);
        else if (kind == XI_RawKeyRelease)
            handle_release(key);
    }

    void handle_press(const std::string& key) {
        for (Entry& entry : entries_) {
            if (!entry.matcher.press(key)) continue;
            // Under the lock, so no action runs once stop() has returned.
            std::lock_guard lock(action_lock_);
            if (!stopped_) entry.action();
        }
    }

    void handle_release(const std::string& key) {
        for (Entry& entry : entries_) entry.matcher.release(key);
    }

    std::vector<Entry> entries_;
    Display* display_ = nullptr;
    int input_opcode_ = 0;
    int wake_ = -1;
    std::mutex action_lock_;
    bool stopped_ = false;
    std::thread thread_;
};

class X11Hotkeys : public HotkeyPlatform {
public:
    std::unique_ptr<KeyboardListener> make_listener(std::map<std::string, HotkeyAction> hotkeys) override {
        return std::make_unique<X11Listener>(std::move(hotkeys));
    }
};

}  // namespace

std::unique_ptr<HotkeyPlatform> make_hotkey_platform() { return std::make_unique<X11Hotkeys>(); }

}  // namespace quillora::platform::x11
