#include "journey/journey_entry.h"

#include "audio/transcription/apple_speech.h"
#include "audio/transcription/subprocess_transcriber.h"
#include "core/error.h"
#include "services/audio_service.h"
#include "support/program_probe.h"

#include <QHostAddress>
#include <QUrl>
#include <QtGlobal>

#include <utility>

namespace quillora {

namespace {

// The variable's URL, which must be an http address of this machine.
std::string loopback_url(const char* variable) {
    const QString text = qEnvironmentVariable(variable);
    const QUrl url(text);
    const QHostAddress host(url.host());
    const bool loopback = url.host() == QStringLiteral("localhost") || (!host.isNull() && host.isLoopback());
    if (url.scheme() != QStringLiteral("http") || !loopback) {
        throw Error(std::string("the test build needs ") + variable + " set to an http address of 127.0.0.1");
    }
    return text.toStdString();
}

AudioThread::Parts on_device_parts() {
    AudioThread::Parts parts = AudioThread::Parts::system();
    parts.make_transcriber = [] { return std::make_unique<audio::AppleSpeechTranscriber>(); };
    parts.make_subprocess_transcriber = [] { return std::make_unique<audio::SubprocessTranscriber>(); };
    return parts;
}

QString probe_socket() {
    const QString path = qEnvironmentVariable(testing::probe::SOCKET_VARIABLE);
    if (path.isEmpty()) throw Error(std::string("the test build needs ") + testing::probe::SOCKET_VARIABLE);
    return path;
}

}  // namespace

JourneyMenuBarApp::JourneyMenuBarApp(const std::string&, const std::string&, DatabaseOpening database_opening)
    : MenuBarApp(loopback_url("QUILLORA_TEST_MODEL_BASE_URL"), loopback_url("QUILLORA_TEST_TRANSCRIPTION_BASE_URL"),
                 std::move(database_opening)) {
    // Pages reach the audio service through the controller when they record,
    // so the one built with the controller can be replaced before any does.
    audio_service = std::make_unique<AudioService>(*db, on_device_parts());
    probe_ = std::make_unique<testing::probe::ProgramProbe>(*this, probe_socket());
}

JourneyMenuBarApp::~JourneyMenuBarApp() = default;

}  // namespace quillora
