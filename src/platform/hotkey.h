#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

// Our layer over a global keyboard-listener facility: a listener built from
// hot-key descriptions ("<cmd>+<shift>+l": keys joined by "+", a special key
// by its name in angle brackets, an ordinary key as its character) that
// observes every key press and release of the user's session on a thread of
// its own, whatever application has the focus, without consuming the keys,
// and calls a hot key's action there when its combination is completed. On
// Linux the back end listens to X11 XInput2 raw key events, where "<cmd>" is
// the Super key; without X11 it hears nothing. Tests install a scripted one.
// Key events are matched in memory and forgotten: never logged or stored.
namespace quillora::platform {

using HotkeyAction = std::function<void()>;

class KeyboardListener {
public:
    virtual ~KeyboardListener() = default;
    // Returns at once; from then on the actions may run on the listener's thread.
    virtual void start() = 0;
    // Returns at once; once it has returned no action runs any more. A
    // stopped listener is not started again.
    virtual void stop() = 0;
};

class HotkeyPlatform {
public:
    virtual ~HotkeyPlatform() = default;
    // Throws Error for a description that is not in the notation.
    virtual std::unique_ptr<KeyboardListener> make_listener(std::map<std::string, HotkeyAction> hotkeys) = 0;
};

HotkeyPlatform& hotkey_platform();

std::unique_ptr<HotkeyPlatform> replace_hotkey_platform(std::unique_ptr<HotkeyPlatform> platform);

// The facility's rule for one hot key, fed with normalised key names
// ("<cmd>", "<shift>", "<ctrl>", "<alt>", or one lower-case character): the
// held keys of the combination are kept; the press that completes the set
// fires once, a repeated press of a held key changes nothing, and a release
// takes its key out, so the combination must be completed anew to fire again.
class HotkeyMatcher {
public:
    // Throws Error for a description that is not in the notation.
    explicit HotkeyMatcher(const std::string& description);

    // True when this press completes the combination.
    bool press(const std::string& key);
    void release(const std::string& key);

    const std::set<std::string>& keys() const { return keys_; }

private:
    std::set<std::string> keys_;
    std::set<std::string> held_;
};

}  // namespace quillora::platform
