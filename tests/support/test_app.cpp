#include "support/test_app.h"

#include "core/worker_thread.h"

#include <QtGlobal>

namespace quillora::testing {
namespace {

// The program reads these once per process, at their first use.
void point_endpoints_at(const HttpTestServer& server) {
    const auto point = [&](const char* variable, const char* path) {
        if (!qEnvironmentVariableIsSet(variable)) qputenv(variable, QByteArray::fromStdString(server.url(path)));
    };
    point("QUILLORA_UPDATE_URL", TestApp::UPDATE_PATH);
    point("QUILLORA_MODEL_URL", TestApp::MODEL_PATH);
    point("QUILLORA_VOSK_MODEL_URL", TestApp::VOSK_PATH);
}

}  // namespace

HttpTestServer& TestApp::downloads() {
    static HttpTestServer server;
    static const bool pointed = (point_endpoints_at(server), true);
    (void)pointed;
    return server;
}

TestApp::TestApp() : TestApp(Options{}) {}

TestApp::TestApp(Options options) {
    downloads();
    if (!options.system_desktop) {
        status_items_ = std::make_unique<ScopedStatusItems>();
        (*status_items_)->available = options.tray_available;
        hotkeys_ = std::make_unique<ScopedHotkeys>();
        screens_ = std::make_unique<ScopedScreens>();
    }
    if (options.before_start) options.before_start(home_.path());
    const std::string endpoint = model_server_.url("/v1");
    app_ = std::make_unique<MenuBarApp>(endpoint, endpoint);
}

TestApp::~TestApp() {
    // Nothing a worker still uses may go: wait for the controller's update
    // check and download, and whatever the test started.
    while (!WorkerThread::stop_running_workers(MenuBarApp::QUIT_WAIT)) {}
    app_.reset();
}

}  // namespace quillora::testing
