#pragma once

#include "core/json.h"

#include <QLocalSocket>
#include <QRect>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The test's side of a test build's probe (support/program_probe.h): asks
// what the program shows, waits on it with a bound, and acts as a person
// would, through XTEST (xdotool): clicks at the frames the program reports,
// typed text and keys.
namespace quillora::testing::probe {

// One widget as the program described it.
struct ShownWidget {
    std::string cls;
    std::string name;
    std::string text;
    std::string tooltip;
    QRect frame;
    // The part of the frame a person sees: not scrolled away or clipped.
    QRect shown;
    bool enabled = false;
    std::vector<std::string> links;

    QPoint centre() const { return shown.center(); }
    bool wholly_shown() const { return !frame.isEmpty() && shown.size() == frame.size(); }
};

// A top-level window of the program that is shown.
struct ShownWindow {
    std::string cls;
    std::string title;
    QRect frame;
};

class ProbeClient {
public:
    using Clock = std::chrono::steady_clock;
    // How long a wait lasts unless a test says otherwise: generous, since the
    // program may share a loaded machine.
    static constexpr std::chrono::milliseconds DEFAULT_LIMIT{30000};

    explicit ProbeClient(QString socket_path);

    // Connects, trying until the program listens or `limit` passed.
    bool connect(std::chrono::milliseconds limit = DEFAULT_LIMIT);
    // One request and its answer; throws Error when the program does not
    // answer within a while or answers with an error.
    Json ask(const Json& request);

    // The class of the page shown ("SetupView", "LiveView"...).
    std::string page();
    std::vector<ShownWindow> windows();
    std::optional<ShownWindow> window(const std::string& title);
    std::optional<QRect> panel();
    // The shown widgets that meet `criteria`, top to bottom.
    std::vector<ShownWidget> find(const Json& criteria);
    std::optional<ShownWidget> find_one(const Json& criteria);
    // The entries of the menu that is popped up.
    std::vector<ShownWidget> menu();
    // Queues the next file dialog's answer.
    void answer_file_dialog(const std::vector<std::string>& paths);
    // Every file dialog and message box the program asked so far.
    std::vector<Json> dialogs();

    // Waits until `condition` holds, asking again every 100 ms; false when
    // `limit` passed first (or the program went away).
    bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = DEFAULT_LIMIT);
    bool wait_for_page(const std::string& page, std::chrono::milliseconds limit = DEFAULT_LIMIT);
    // Waits for a shown, enabled widget that meets `criteria`.
    std::optional<ShownWidget> wait_for(const Json& criteria, std::chrono::milliseconds limit = DEFAULT_LIMIT);

    // Waits for the widget, then clicks its centre with `button` (1 left, 3 right).
    bool click(const Json& criteria, int button = 1);
    // Clicks the widget and types `text` into it.
    bool type_into(const Json& criteria, const std::string& text);

    bool connected() const { return socket_.state() == QLocalSocket::ConnectedState; }

private:
    QString socket_path_;
    QLocalSocket socket_;
};

// A click at a point of the screen with the pointer moved there first.
bool click_at(QPoint point, int button = 1);
// Types text into whatever has the keyboard, and presses keys ("Return", "super+shift+l").
bool type_text(const std::string& text);
bool press_keys(const std::string& keys);

// Criteria of the probe's "find", in a line each.
Json named(const std::string& name);
Json by_text(const std::string& text, const std::string& cls = "");
Json by_tooltip(const std::string& tooltip);
Json by_class(const std::string& cls);

}  // namespace quillora::testing::probe
