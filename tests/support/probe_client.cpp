#include "support/probe_client.h"

#include "core/error.h"
#include "support/x11_desktop.h"

#include <QCoreApplication>
#include <QThread>

namespace quillora::testing::probe {

namespace {

// How long one answer may take: the program answers between two events of
// its loop, which a loaded machine may hold up for a while.
constexpr int ANSWER_LIMIT_MS = 20000;
constexpr std::chrono::milliseconds POLL_INTERVAL{100};

QRect frame_of(const Json& described) {
    return {described.value("x", 0), described.value("y", 0), described.value("w", 0), described.value("h", 0)};
}

ShownWidget widget_of(const Json& described) {
    ShownWidget widget{.cls = described.value("class", ""),
                       .name = described.value("name", ""),
                       .text = described.value("text", ""),
                       .tooltip = described.value("tooltip", ""),
                       .frame = frame_of(described),
                       // A menu entry is all shown.
                       .shown = frame_of(described.value("shown", described)),
                       .enabled = described.value("enabled", false)};
    for (const Json& link : described.value("links", Json::array())) widget.links.push_back(link.get<std::string>());
    return widget;
}

// Lets the test's own events run (its servers answer on threads of their
// own, but its clipboard and timers need the loop) for about `delay`.
void pause(std::chrono::milliseconds delay) {
    const auto until = ProbeClient::Clock::now() + delay;
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(10);
    } while (ProbeClient::Clock::now() < until);
}

}  // namespace

ProbeClient::ProbeClient(QString socket_path) : socket_path_(std::move(socket_path)) {}

bool ProbeClient::connect(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        socket_.connectToServer(socket_path_);
        if (socket_.waitForConnected(1000)) return true;
        socket_.abort();
        pause(POLL_INTERVAL);
    }
    return false;
}

Json ProbeClient::ask(const Json& request) {
    if (!connected()) throw Error("the program's probe is not connected");
    socket_.write(QByteArray::fromStdString(json::dumps(request) + "\n"));
    if (!socket_.waitForBytesWritten(ANSWER_LIMIT_MS)) throw Error("the program took no request");
    while (!socket_.canReadLine()) {
        if (!socket_.waitForReadyRead(ANSWER_LIMIT_MS))
            throw Error("the program did not answer " + json::dumps(request));
    }
    const Json reply = json::loads(socket_.readLine().toStdString());
    if (reply.contains("error")) throw Error("the probe: " + reply["error"].get<std::string>());
    return reply;
}

std::string ProbeClient::page() { return ask({{"op", "state"}})["page"].get<std::string>(); }

std::vector<ShownWindow> ProbeClient::windows() {
    std::vector<ShownWindow> shown;
    const Json state = ask({{"op", "state"}});
    for (const Json& window : state["windows"]) {
        shown.push_back(
            {.cls = window.value("class", ""), .title = window.value("title", ""), .frame = frame_of(window)});
    }
    return shown;
}

std::optional<ShownWindow> ProbeClient::window(const std::string& title) {
    for (ShownWindow& window : windows()) {
        if (window.title == title) return window;
    }
    return std::nullopt;
}

std::optional<QRect> ProbeClient::panel() {
    const Json panel = ask({{"op", "state"}})["panel"];
    if (!panel.value("visible", false)) return std::nullopt;
    return frame_of(panel);
}

std::vector<ShownWidget> ProbeClient::find(const Json& criteria) {
    Json request = criteria;
    request["op"] = "find";
    std::vector<ShownWidget> found;
    const Json reply = ask(request);
    for (const Json& described : reply["widgets"]) found.push_back(widget_of(described));
    return found;
}

std::optional<ShownWidget> ProbeClient::find_one(const Json& criteria) {
    std::vector<ShownWidget> found = find(criteria);
    if (found.empty()) return std::nullopt;
    return found.front();
}

std::vector<ShownWidget> ProbeClient::menu() {
    std::vector<ShownWidget> entries;
    const Json reply = ask({{"op", "menu"}});
    for (const Json& action : reply["actions"]) entries.push_back(widget_of(action));
    return entries;
}

void ProbeClient::answer_file_dialog(const std::vector<std::string>& paths) {
    ask({{"op", "answer_file_dialog"}, {"paths", paths}});
}

std::vector<Json> ProbeClient::dialogs() {
    const Json calls = ask({{"op", "dialogs"}})["calls"];
    return {calls.begin(), calls.end()};
}

bool ProbeClient::wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (true) {
        if (!connected()) return false;
        if (condition()) return true;
        if (Clock::now() >= deadline) return false;
        pause(POLL_INTERVAL);
    }
}

bool ProbeClient::wait_for_page(const std::string& shown, std::chrono::milliseconds limit) {
    return wait_until([&] { return page() == shown; }, limit);
}

std::optional<ShownWidget> ProbeClient::wait_for(const Json& criteria, std::chrono::milliseconds limit) {
    std::optional<ShownWidget> found;
    wait_until(
        [&] {
            found = find_one(criteria);
            return found && found->enabled && !found->shown.isEmpty();
        },
        limit);
    if (found && !found->enabled) return std::nullopt;
    return found;
}

bool ProbeClient::click(const Json& criteria, int button) {
    const std::optional<ShownWidget> target = wait_for(criteria);
    return target && click_at(target->centre(), button);
}

bool ProbeClient::type_into(const Json& criteria, const std::string& text) {
    return click(criteria) && type_text(text);
}

bool click_at(QPoint point, int button) {
    return x11::xdotool({QStringLiteral("mousemove"), QString::number(point.x()), QString::number(point.y()),
                         QStringLiteral("click"), QString::number(button)});
}

bool type_text(const std::string& text) {
    return x11::xdotool(
        {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), QString::fromStdString(text)});
}

bool press_keys(const std::string& keys) { return x11::xdotool({QStringLiteral("key"), QString::fromStdString(keys)}); }

Json named(const std::string& name) { return {{"named", name}}; }

Json by_text(const std::string& text, const std::string& cls) {
    Json criteria{{"text", text}};
    if (!cls.empty()) criteria["class"] = cls;
    return criteria;
}

Json by_tooltip(const std::string& tooltip) { return {{"tooltip", tooltip}}; }

Json by_class(const std::string& cls) { return {{"class", cls}}; }

}  // namespace quillora::testing::probe
