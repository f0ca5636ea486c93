#include "audio/capture/devices.h"

#include "core/error.h"
#include "core/text.h"
#include "platform/audio_tap.h"
#include "platform/sound_server.h"

#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

namespace quillora::audio {

namespace {

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t end = text.find(separator, begin);
        if (end == std::string_view::npos) {
            parts.push_back(text.substr(begin));
            return parts;
        }
        parts.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
}

#if defined(__linux__)
std::vector<AudioDevice> list_linux_sources() {
    std::vector<AudioDevice> devices;
    for (const platform::SourceInfo& source : platform::sound_server().sources()) {
        if (source.is_monitor) continue;
        devices.push_back(AudioDevice{.name = source.description, .id = source.name});
    }
    return devices;
}
#endif

}  // namespace

std::vector<AudioDevice> list_input_devices() {
#if defined(__APPLE__)
    return list_macos_inputs();
#elif defined(__linux__)
    return list_linux_sources();
#else
    return {};
#endif
}

std::vector<AudioDevice> list_output_devices() {
#if defined(__APPLE__)
    return {};
#elif defined(__linux__)
    // The entries list_linux_sinks() gives, asked of the sound server over
    // the connection the capture uses: the settings page builds this list
    // while the program starts, and running pactl for it took longer than
    // building the rest of that page.
    std::vector<AudioDevice> devices;
    for (std::string& name : platform::sound_server().sink_names())
        devices.push_back(AudioDevice{.name = name, .id = std::move(name)});
    return devices;
#else
    return list_linux_sinks();
#endif
}

std::vector<AudioDevice> list_macos_inputs() {
    std::vector<AudioDevice> devices;
    for (const platform::CaptureDevice& device : platform::audio_tap_platform().audio_capture_devices()) {
        devices.push_back(AudioDevice{.name = device.localized_name, .id = device.unique_id});
    }
    return devices;
}

std::vector<AudioDevice> list_linux_sinks() {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("pactl"));
    if (program.isEmpty()) return {};
    QProcess pactl;
    pactl.start(program, {QStringLiteral("list"), QStringLiteral("sinks"), QStringLiteral("short")});
    if (!pactl.waitForStarted(-1)) throw Error("cannot run pactl: " + pactl.errorString().toStdString());
    pactl.waitForFinished(-1);
    if (pactl.exitStatus() != QProcess::NormalExit || pactl.exitCode() != 0) return {};
    const QByteArray output = pactl.readAllStandardOutput();
    const std::string_view listing(output.constData(), static_cast<std::size_t>(output.size()));
    if (!text::is_valid_utf8(listing)) throw ValueError("pactl listed sinks in text that is not UTF-8");
    return parse_sink_listing(listing);
}

std::vector<AudioDevice> parse_sink_listing(std::string_view listing) {
    std::vector<AudioDevice> devices;
    const std::string stripped = text::strip(listing);
    for (const std::string_view line : split(stripped, '\n')) {
        const std::vector<std::string_view> fields = split(line, '\t');
        if (fields.size() < 2) continue;
        devices.push_back(AudioDevice{.name = std::string(fields[1]), .id = std::string(fields[1])});
    }
    return devices;
}

}  // namespace quillora::audio
