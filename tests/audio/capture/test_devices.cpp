#include "audio/capture/devices.h"
#include "core/error.h"
#include "support/pulse_audio.h"
#include "support/scripted_platform.h"

#include <QTemporaryDir>
#include <QTest>

#include <fstream>

using quillora::audio::AudioDevice;
namespace fs = std::filesystem;

Q_DECLARE_METATYPE(std::vector<AudioDevice>)

namespace {

std::vector<std::string> ids_of(const std::vector<AudioDevice>& devices) {
    std::vector<std::string> ids;
    for (const AudioDevice& device : devices) ids.push_back(device.id);
    return ids;
}

// Puts a folder of its own first on PATH for the life of the object.
class PathWith {
public:
    PathWith() : previous_(qgetenv("PATH")) { qputenv("PATH", dir_.path().toUtf8()); }
    ~PathWith() { qputenv("PATH", previous_); }

    // A program named `name` in the folder, with `content` and mode 0755.
    void add_program(const std::string& name, const std::string& content) {
        const fs::path file = fs::path(dir_.path().toStdString()) / name;
        std::ofstream(file, std::ios::binary) << content;
        fs::permissions(file, fs::perms(0755));
    }

private:
    QTemporaryDir dir_;
    QByteArray previous_;
};

}  // namespace

class TestDevices : public QObject {
    Q_OBJECT

private slots:
    void sink_listing_gives_the_second_field_as_name_and_id_data();
    void sink_listing_gives_the_second_field_as_name_and_id();
    void the_real_server_lists_both_sinks_in_order();
    void output_devices_on_linux_are_the_sinks();
    void input_devices_are_the_sources_that_are_not_monitors();
    void macos_inputs_come_from_the_tap_layer_in_its_order();
    void no_sound_server_gives_no_devices();
    void missing_pactl_gives_no_sinks();
    void pactl_that_cannot_run_is_an_error();
    void pactl_output_that_is_not_text_is_an_error();
};

void TestDevices::sink_listing_gives_the_second_field_as_name_and_id_data() {
    QTest::addColumn<QString>("listing");
    QTest::addColumn<std::vector<AudioDevice>>("expected");
    QTest::newRow("empty output") << "" << std::vector<AudioDevice>{};
    QTest::newRow("only white space") << " \n\t\n " << std::vector<AudioDevice>{};
    QTest::newRow("one sink") << "0\tquillora_speakers\tmodule-null-sink.c\ts16le 2ch 48000Hz\tIDLE\n"
                              << std::vector<AudioDevice>{{"quillora_speakers", "quillora_speakers"}};
    QTest::newRow("two sinks in line order") << "3\tzeta\tm\ts\tRUNNING\n1\talpha\tm\ts\tIDLE\n"
                                             << std::vector<AudioDevice>{{"zeta", "zeta"}, {"alpha", "alpha"}};
    QTest::newRow("a line without a tab is skipped") << "no tabs here\n0\tkept\n"
                                                     << std::vector<AudioDevice>{{"kept", "kept"}};
    QTest::newRow("an empty line between sinks is skipped")
        << "0\tfirst\n\n1\tsecond" << std::vector<AudioDevice>{{"first", "first"}, {"second", "second"}};
    QTest::newRow("an empty second field gives empty texts") << "0\t\tmodule\n" << std::vector<AudioDevice>{{"", ""}};
    QTest::newRow("exactly two fields") << "0\tonly" << std::vector<AudioDevice>{{"only", "only"}};
    QTest::newRow("outer white space goes, inner white space stays")
        << "  0\t name with spaces \tm\n1\tlast\t  \n\n"
        << std::vector<AudioDevice>{{" name with spaces ", " name with spaces "}, {"last", "last"}};
    QTest::newRow("white space at the very end is stripped from the last field")
        << "0\tlast   \n"
        << std::vector<AudioDevice>{{"last", "last"}};
    QTest::newRow("non-ASCII names") << "0\tHaut-parleurs \xc3\xa9t\xc3\xa9\n"
                                     << std::vector<AudioDevice>{
                                            {"Haut-parleurs \xc3\xa9t\xc3\xa9", "Haut-parleurs \xc3\xa9t\xc3\xa9"}};
}

void TestDevices::sink_listing_gives_the_second_field_as_name_and_id() {
    QFETCH(QString, listing);
    QFETCH(std::vector<AudioDevice>, expected);
    QCOMPARE(quillora::audio::parse_sink_listing(listing.toStdString()), expected);
}

void TestDevices::the_real_server_lists_both_sinks_in_order() {
    const auto sinks = quillora::audio::list_linux_sinks();
    QCOMPARE(ids_of(sinks),
             (std::vector<std::string>{quillora::testing::SPEAKER_SINK, quillora::testing::MIC_FEED_SINK}));
    for (const AudioDevice& sink : sinks) QCOMPARE(sink.name, sink.id);
}

void TestDevices::output_devices_on_linux_are_the_sinks() {
    QCOMPARE(quillora::audio::list_output_devices(), quillora::audio::list_linux_sinks());
    // Asked of the server itself, so they do not need pactl.
    PathWith path;
    QCOMPARE(ids_of(quillora::audio::list_output_devices()),
             (std::vector<std::string>{quillora::testing::SPEAKER_SINK, quillora::testing::MIC_FEED_SINK}));
}

void TestDevices::input_devices_are_the_sources_that_are_not_monitors() {
    const auto inputs = quillora::audio::list_input_devices();
    QCOMPARE(ids_of(inputs), std::vector<std::string>{quillora::testing::MIC_SOURCE});
    QVERIFY(!inputs.front().name.empty());
    // The layer's device list is the same set on Linux.
    QCOMPARE(quillora::audio::list_macos_inputs(), inputs);
}

void TestDevices::macos_inputs_come_from_the_tap_layer_in_its_order() {
    quillora::testing::ScopedAudioTap tap;
    tap->devices = {{"Built-in Microphone", "BuiltInMicrophoneDevice"}, {"USB Headset", "AppleUSBAudioEngine:1"}};
    QCOMPARE(quillora::audio::list_macos_inputs(),
             (std::vector<AudioDevice>{{"Built-in Microphone", "BuiltInMicrophoneDevice"},
                                       {"USB Headset", "AppleUSBAudioEngine:1"}}));
    tap->devices.clear();
    QVERIFY(quillora::audio::list_macos_inputs().empty());
}

void TestDevices::no_sound_server_gives_no_devices() {
    quillora::testing::NoSoundServer no_server;
    QVERIFY(quillora::audio::list_input_devices().empty());
    QVERIFY(quillora::audio::list_output_devices().empty());
    // pactl ends with a failure status, which is no error here.
    QVERIFY(quillora::audio::list_linux_sinks().empty());
}

void TestDevices::missing_pactl_gives_no_sinks() {
    PathWith path;
    QVERIFY(quillora::audio::list_linux_sinks().empty());
}

void TestDevices::pactl_that_cannot_run_is_an_error() {
    PathWith path;
    path.add_program("pactl", std::string("\x7f\x01\x02 not a program", 17));
    QVERIFY_THROWS_EXCEPTION(quillora::Error, quillora::audio::list_linux_sinks());
}

void TestDevices::pactl_output_that_is_not_text_is_an_error() {
    PathWith path;
    path.add_program("pactl", "#!/bin/sh\nprintf '0\\tbad\\377name\\n'\n");
    QVERIFY_THROWS_EXCEPTION(quillora::ValueError, quillora::audio::list_linux_sinks());
}

QTEST_GUILESS_MAIN(TestDevices)
#include "test_devices.moc"
