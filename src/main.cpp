#include "audio/transcription/subprocess_transcriber.h"
#include "core/error.h"
#include "core/failure_hook.h"
#include "core/json.h"
#include "services/crash_reporter.h"
#include "services/updater.h"
#include "ui/guarded_application.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The application's version: the text under "version" in version.json beside
// the program. A missing file, or a version that is not text, ends start-up.
std::string read_installed_version() {
    const quillora::Json version = quillora::read_version_value();
    if (!version.is_string()) throw quillora::Error("version.json has no text under \"version\"");
    return version.get<std::string>();
}

// Everything that runs once the application exists.
int start() {
    QCoreApplication::setApplicationName(QStringLiteral("Quillora"));
    const std::string version = read_installed_version();
    QCoreApplication::setApplicationVersion(QString::fromStdString(version));

    // The menu-bar shell is not built yet: report what would start and stop here.
    std::printf("Quillora %s\n", version.c_str());
    return EXIT_SUCCESS;
}

int run(int argc, char** argv) {
    // The tokenizer library must not start threads of its own.
    qputenv("TOKENIZERS_PARALLELISM", "false");

    // Before the application exists, so every failure from here on is reported.
    quillora::crash_reporter::install();
    quillora::GuardedApplication app(argc, argv);
    try {
        return start();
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
