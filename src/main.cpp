#include "audio/transcription/subprocess_transcriber.h"
#include "core/error.h"
#include "core/failure_hook.h"
#include "core/json.h"
#include "menubar/app.h"
#include "platform/screen.h"
#include "services/database/database.h"
#include "services/maker/crash_reporter.h"
#include "services/secrets.h"
#include "services/updater.h"
#include "ui/guarded_application.h"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>

namespace {

// The application's version: the text under "version" in version.json beside
// the program. A missing file, or a version that is not text, ends start-up.
std::string read_installed_version() {
    const quillora::Json version = quillora::read_version_value();
    if (!version.is_string()) throw quillora::Error("version.json has no text under \"version\"");
    return version.get<std::string>();
}

bool version_is_readable() {
    try {
        read_installed_version();
        return true;
    } catch (...) {
        return false;
    }
}

// The default database, opened and brought up to date on a thread of its
// own while the application connects to the display.
quillora::MenuBarApp::DatabaseOpening open_database() {
    return std::async(std::launch::async, [] {
        auto database = std::make_unique<quillora::database::Database>();
        database->initialize_schema();
        return database;
    });
}

// Everything that runs once the application exists.
int start(quillora::GuardedApplication& app, quillora::MenuBarApp::DatabaseOpening database_opening) {
    QCoreApplication::setApplicationName(QStringLiteral("Quillora"));
    QCoreApplication::setApplicationVersion(QString::fromStdString(read_installed_version()));
    // Closing a window never ends the program; only its Quit does.
    QApplication::setQuitOnLastWindowClosed(false);
    // The pages read the language model's key while they are built; the
    // keychain's slow first connection comes up meanwhile.
    quillora::start_keychain_connection(quillora::OPENAI_API_KEY);

    auto controller = std::make_unique<quillora::MenuBarApp>(
        quillora::llm::OPENAI_BASE_URL, quillora::DEFAULT_TRANSCRIPTION_BASE_URL, std::move(database_opening));
    const int status = app.exec();
    if (!controller->end_workers()) {
        // A worker thread still runs (a download cannot be interrupted):
        // nothing it uses may be destroyed, so the process ends here. The
        // database is left consistent by its own journal.
        std::fflush(nullptr);
        std::_Exit(status);
    }
    controller.reset();
    return status;
}

int run(int argc, char** argv) {
    // The tokenizer library must not start threads of its own.
    qputenv("TOKENIZERS_PARALLELISM", "false");
    // The embedding runtime reads this when it starts: no telemetry, no
    // files of its own. Set before any thread runs, as the environment may
    // not change while other threads read it.
    qputenv("ORT_DISABLE_TELEMETRY", "1");

    // Before the application exists, so every failure from here on is reported.
    quillora::crash_reporter::install();
    // Qt would abort without a display to connect to.
    if (const std::optional<std::string> reason = quillora::platform::display_unavailable_reason()) {
        std::fprintf(stderr, "Quillora cannot start: %s.\n", reason->c_str());
        return EXIT_FAILURE;
    }
    // A program whose version file is broken ends without touching the database.
    quillora::MenuBarApp::DatabaseOpening database_opening;
    if (version_is_readable()) database_opening = open_database();
    quillora::GuardedApplication app(argc, argv);
    try {
        return start(app, std::move(database_opening));
    } catch (...) {
        // Reported while the application still exists: the report's post needs it.
        quillora::report_failure(std::current_exception());
        return EXIT_FAILURE;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Started by our own recogniser: nothing of the application is built.
    if (quillora::audio::is_transcriber_child(argc, argv)) return quillora::audio::run_transcriber_child(argc, argv);
    try {
        return run(argc, argv);
    } catch (...) {
        quillora::report_failure(std::current_exception());
        return EXIT_FAILURE;
    }
}
