#pragma once

#include "menubar/app.h"
#include "support/http_test_server.h"
#include "support/scripted_shell.h"
#include "support/temp_home.h"

#include <filesystem>
#include <functional>
#include <memory>

namespace quillora {
class PopoverContent;
}

namespace quillora::testing {

// The application controller as the program builds it, for page and shell
// tests: a fresh HOME (its own database, models folder and Downloads), the
// language-model and transcription endpoints on a loopback server of its own,
// and a scripted desktop: a status area, a hot-key listener and one screen of
// 1512 by 982 (tests under Xvfb may ask for the desktop's own). The update and model endpoints of the whole test
// process point at one shared loopback server, `downloads()`, which serves
// nothing unless the test adds a response: the update check then finds no
// offer and the model download fails quietly.
//     TestApp app;                    // built, nothing shown
//     app.content() ... app->db ...   // pages, services
class TestApp {
public:
    struct Options {
        // Whether the scripted desktop has a status area.
        bool tray_available = true;
        // The desktop's own status area, hot key and screens instead of scripted ones.
        bool system_desktop = false;
        // Runs on the fresh HOME before the controller is built (install a
        // model, store settings...).
        std::function<void(const std::filesystem::path& home)> before_start;
    };

    // The paths of `downloads()` the process's endpoints point at.
    static constexpr const char* UPDATE_PATH = "/update.json";
    static constexpr const char* MODEL_PATH = "/embeddinggemma-onnx.zip";
    static constexpr const char* VOSK_PATH = "/vosk-model.zip";
    static HttpTestServer& downloads();

    TestApp();
    explicit TestApp(Options options);
    ~TestApp();
    TestApp(const TestApp&) = delete;
    TestApp& operator=(const TestApp&) = delete;

    MenuBarApp& app() { return *app_; }
    MenuBarApp* operator->() { return app_.get(); }
    PopoverContent& content() { return app_->content(); }
    const TempHome& home() const { return home_; }
    // The language-model and transcription endpoint ("<url>/v1").
    HttpTestServer& model_server() { return model_server_; }
    // The scripted desktop; null with `system_desktop`.
    ScriptedStatusItems* status_items() { return status_items_ ? &**status_items_ : nullptr; }
    ScriptedHotkeys* hotkeys() { return hotkeys_ ? &**hotkeys_ : nullptr; }

private:
    TempHome home_;
    HttpTestServer model_server_;
    std::unique_ptr<ScopedStatusItems> status_items_;
    std::unique_ptr<ScopedHotkeys> hotkeys_;
    std::unique_ptr<ScopedScreens> screens_;
    std::unique_ptr<MenuBarApp> app_;
};

}  // namespace quillora::testing
