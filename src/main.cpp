#include "audio/transcription/subprocess_transcriber.h"
#include "core/error.h"
#include "core/failure_hook.h"
#include "core/json.h"
#include "core/paths.h"
#include "services/crash_reporter.h"
#include "ui/guarded_application.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// The installed version, from the key "version" of version.json beside the
// program. A missing or malformed file is an error: start-up ends.
std::string read_installed_version() {
    const auto path = quillora::paths::executable_dir() / "version.json";
    std::ifstream file(path, std::ios::binary);
    if (!file) throw quillora::Error("cannot read " + path.string());
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    const quillora::Json data = quillora::json::loads(text);
    if (!data.is_object() || !data.contains("version") || !data["version"].is_string()) {
        throw quillora::Error(path.string() + " has no text under \"version\"");
    }
    return data["version"].get<std::string>();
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
