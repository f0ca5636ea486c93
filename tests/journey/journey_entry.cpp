#include "journey/journey_entry.h"

#include "audio/transcription/apple_speech.h"
#include "audio/transcription/subprocess_transcriber.h"
#include "core/error.h"
#include "services/sessions/audio_service.h"
#include "services/updater.h"
#include "support/program_probe.h"

#include <QHostAddress>
#include <QSslConfiguration>
#include <QUrl>
#include <QtGlobal>

#include <utility>

namespace quillora {

namespace {

// The variable's URL, which must be an address of this machine with `scheme`.
std::string loopback_url(const char* variable, const char* scheme = "http") {
    const QString text = qEnvironmentVariable(variable);
    const QUrl url(text);
    const QHostAddress host(url.host());
    const bool loopback = url.host() == QStringLiteral("localhost") || (!host.isNull() && host.isLoopback());
    if (url.scheme() != QLatin1String(scheme) || !loopback) {
        throw Error(std::string("the test build needs ") + variable + " set to an " + scheme + " address of 127.0.0.1");
    }
    return text.toStdString();
}

constexpr const char* REPOSITORY_VARIABLE = "QUILLORA_TEST_MODEL_REPOSITORY_URL";
constexpr const char* CA_FILE_VARIABLE = "QUILLORA_TEST_CA_FILE";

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

JourneyDownloads::JourneyDownloads() {
    const QString certificate = qEnvironmentVariable(CA_FILE_VARIABLE);
    if (!certificate.isEmpty()) {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        if (!configuration.addCaCertificates(certificate)) {
            throw Error(std::string("the test build cannot read the certificate named by ") + CA_FILE_VARIABLE);
        }
        QSslConfiguration::setDefaultConfiguration(configuration);
    }
    if (qEnvironmentVariableIsSet(REPOSITORY_VARIABLE)) {
        use_model_repository_at(loopback_url(REPOSITORY_VARIABLE, "https"));
    } else if (!MODEL_URL()) {
        throw Error(std::string("the test build needs ") + REPOSITORY_VARIABLE + " or QUILLORA_MODEL_URL");
    }
}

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
