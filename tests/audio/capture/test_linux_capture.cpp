#include "audio/capture/capture.h"
#include "audio/capture/linux_capture.h"
#include "audio/capture/storage.h"
#include "core/failure_hook.h"
#include "models/identifiers.h"
#include "support/pulse_audio.h"

#include <QTemporaryDir>
#include <QTest>

#include <sys/resource.h>
#include <atomic>
#include <csignal>
#include <thread>

using namespace std::chrono_literals;
using quillora::audio::AudioCaptureSource;
using quillora::audio::LinuxMicCapture;
using quillora::audio::LinuxSystemCapture;
using quillora::testing::CapturedAudio;
namespace fs = std::filesystem;

namespace {

enum class Which { Mic, System };

std::unique_ptr<AudioCaptureSource> make_capture(Which which, const QString& device) {
    const std::optional<std::string> id =
        device.isEmpty() ? std::nullopt : std::optional<std::string>(device.toStdString());
    if (which == Which::Mic) return quillora::audio::create_mic_capture(id);
    return quillora::audio::create_system_capture(id);
}

// Restores the failure handler when the test ends.
class FailureRecorder {
public:
    FailureRecorder()
        : previous_(quillora::set_failure_handler([this](std::exception_ptr failure) {
              std::lock_guard lock(lock_);
              failures_.push_back(quillora::describe_failure(failure));
          })) {}
    ~FailureRecorder() { quillora::set_failure_handler(previous_); }
    std::vector<std::string> failures() const {
        std::lock_guard lock(lock_);
        return failures_;
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> failures_;
    quillora::FailureHandler previous_;
};

}  // namespace

Q_DECLARE_METATYPE(Which)

class TestLinuxCapture : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void factories_build_a_new_linux_source_on_every_call();
    void speech_arrives_only_while_it_plays_data();
    void speech_arrives_only_while_it_plays();
    void buffers_are_48k_mono_floats_in_order_without_overlap();
    void start_twice_gives_one_stream();
    void stop_before_start_is_harmless();
    void no_buffer_arrives_after_stop();
    void a_source_can_start_again_after_stop();
    void a_device_that_does_not_exist_delivers_nothing();
    void no_sound_server_gives_no_buffers_and_no_hang_data();
    void no_sound_server_gives_no_buffers_and_no_hang();
    void permission_is_granted_at_once();
    void a_write_error_in_the_handler_stays_on_the_capture_thread();

private:
    QTemporaryDir dir_;
    fs::path speech_;
};

void TestLinuxCapture::initTestCase() {
    QVERIFY(qEnvironmentVariableIsSet("PULSE_SERVER"));
    speech_ = quillora::testing::make_speech_wav(fs::path(dir_.path().toStdString()),
                                                 "The quarterly numbers look good, let us move on.");
}

void TestLinuxCapture::factories_build_a_new_linux_source_on_every_call() {
    auto mic_a = quillora::audio::create_mic_capture();
    auto mic_b = quillora::audio::create_mic_capture(std::string(quillora::testing::MIC_SOURCE));
    auto system_a = quillora::audio::create_system_capture();
    auto system_b = quillora::audio::create_system_capture(std::string("no such sink"));
    QVERIFY(dynamic_cast<LinuxMicCapture*>(mic_a.get()) != nullptr);
    QVERIFY(dynamic_cast<LinuxMicCapture*>(mic_b.get()) != nullptr);
    QVERIFY(dynamic_cast<LinuxSystemCapture*>(system_a.get()) != nullptr);
    QVERIFY(dynamic_cast<LinuxSystemCapture*>(system_b.get()) != nullptr);
    QVERIFY(mic_a.get() != mic_b.get());
    QVERIFY(system_a.get() != system_b.get());
    QVERIFY(mic_a->is_available());
    QVERIFY(system_a->is_available());
}

void TestLinuxCapture::speech_arrives_only_while_it_plays_data() {
    QTest::addColumn<Which>("which");
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("played_into");
    QTest::addColumn<bool>("hears_it");
    QTest::newRow("system audio hears the speakers") << Which::System << "" << quillora::testing::SPEAKER_SINK << true;
    QTest::newRow("system audio of the chosen sink")
        << Which::System << quillora::testing::MIC_FEED_SINK << quillora::testing::MIC_FEED_SINK << true;
    QTest::newRow("system audio does not hear the microphone")
        << Which::System << "" << quillora::testing::MIC_FEED_SINK << false;
    QTest::newRow("default microphone") << Which::Mic << "" << quillora::testing::MIC_FEED_SINK << true;
    QTest::newRow("chosen microphone") << Which::Mic << quillora::testing::MIC_SOURCE
                                       << quillora::testing::MIC_FEED_SINK << true;
    QTest::newRow("microphone does not hear the speakers")
        << Which::Mic << "" << quillora::testing::SPEAKER_SINK << false;
}

void TestLinuxCapture::speech_arrives_only_while_it_plays() {
    QFETCH(Which, which);
    QFETCH(QString, device);
    QFETCH(QString, played_into);
    QFETCH(bool, hears_it);
    CapturedAudio audio;
    auto capture = make_capture(which, device);
    capture->on_audio = audio.handler();
    capture->start();
    const auto levels = quillora::testing::play_and_measure(audio, speech_, played_into.toStdString());
    capture->stop();
    QVERIFY2(levels.played, "paplay failed");
    QVERIFY2(levels.before < quillora::testing::SILENCE_RMS, qPrintable(QString::number(levels.before)));
    QVERIFY2(levels.after < quillora::testing::SILENCE_RMS, qPrintable(QString::number(levels.after)));
    if (hears_it)
        QVERIFY2(levels.during > quillora::testing::SPEECH_RMS, qPrintable(QString::number(levels.during)));
    else
        QVERIFY2(levels.during < quillora::testing::SILENCE_RMS, qPrintable(QString::number(levels.during)));
}

void TestLinuxCapture::buffers_are_48k_mono_floats_in_order_without_overlap() {
    for (Which which : {Which::Mic, Which::System}) {
        CapturedAudio audio;
        auto capture = make_capture(which, {});
        capture->on_audio = audio.handler();
        capture->start();
        QVERIFY(audio.wait_for_buffers(1, 5000ms));
        const auto first = CapturedAudio::Clock::now();
        std::this_thread::sleep_for(1500ms);
        const auto measured = audio.samples_between(first, CapturedAudio::Clock::now());
        capture->stop();
        QVERIFY(!audio.overlapped());
        QVERIFY(!audio.odd_length());
        QVERIFY(!audio.out_of_order());
        // A mono 48000 Hz stream brings about 48000 samples a second.
        const double rate = static_cast<double>(measured.size()) / 1.5;
        QVERIFY2(rate > 36000 && rate < 60000, qPrintable(QString::number(rate)));
        const auto stamps = audio.timestamps();
        QCOMPARE(stamps.front(), 0.0);
    }
}

void TestLinuxCapture::start_twice_gives_one_stream() {
    CapturedAudio audio;
    LinuxSystemCapture capture;
    capture.on_audio = audio.handler();
    capture.start();
    capture.start();
    QVERIFY(audio.wait_for_buffers(1, 5000ms));
    std::this_thread::sleep_for(1000ms);
    capture.stop();
    // Two streams would deliver twice the samples and restart the clock.
    QVERIFY(!audio.overlapped());
    QVERIFY(!audio.out_of_order());
    const auto stamps = audio.timestamps();
    QCOMPARE(std::count(stamps.begin(), stamps.end(), 0.0), 1);
}

void TestLinuxCapture::stop_before_start_is_harmless() {
    LinuxMicCapture mic;
    LinuxSystemCapture system;
    mic.stop();
    system.stop();
    CapturedAudio audio;
    mic.on_audio = audio.handler();
    mic.start();
    QVERIFY(audio.wait_for_buffers(1, 5000ms));
    mic.stop();
    mic.stop();
}

void TestLinuxCapture::no_buffer_arrives_after_stop() {
    for (Which which : {Which::Mic, Which::System}) {
        std::atomic<bool> stopped{false};
        std::atomic<int> late{0};
        std::atomic<int> delivered{0};
        auto capture = make_capture(which, {});
        capture->on_audio = [&](quillora::audio::AudioData, double) {
            if (stopped) ++late;
            ++delivered;
        };
        capture->start();
        QTRY_VERIFY_WITH_TIMEOUT(delivered > 2, 5000);
        capture->stop();
        stopped = true;
        std::this_thread::sleep_for(300ms);
        QCOMPARE(late.load(), 0);
    }
}

void TestLinuxCapture::a_source_can_start_again_after_stop() {
    CapturedAudio first;
    LinuxMicCapture capture;
    capture.on_audio = first.handler();
    capture.start();
    QVERIFY(first.wait_for_buffers(1, 5000ms));
    capture.stop();
    CapturedAudio second;
    capture.on_audio = second.handler();
    capture.start();
    QVERIFY(second.wait_for_buffers(1, 5000ms));
    capture.stop();
}

void TestLinuxCapture::a_device_that_does_not_exist_delivers_nothing() {
    for (Which which : {Which::Mic, Which::System}) {
        CapturedAudio audio;
        auto capture = make_capture(which, "quillora_no_such_device");
        capture->on_audio = audio.handler();
        capture->start();
        std::this_thread::sleep_for(700ms);
        capture->stop();
        QCOMPARE(audio.buffer_count(), 0u);
    }
}

void TestLinuxCapture::no_sound_server_gives_no_buffers_and_no_hang_data() {
    QTest::addColumn<Which>("which");
    QTest::newRow("microphone") << Which::Mic;
    QTest::newRow("system audio") << Which::System;
}

void TestLinuxCapture::no_sound_server_gives_no_buffers_and_no_hang() {
    QFETCH(Which, which);
    quillora::testing::NoSoundServer no_server;
    CapturedAudio audio;
    auto capture = make_capture(which, {});
    capture->on_audio = audio.handler();
    const auto begin = std::chrono::steady_clock::now();
    QVERIFY(!capture->is_available());
    capture->start();
    QVERIFY(std::chrono::steady_clock::now() - begin < 3s);
    std::this_thread::sleep_for(500ms);
    const auto stopping = std::chrono::steady_clock::now();
    capture->stop();
    QVERIFY(std::chrono::steady_clock::now() - stopping < 1s);
    QCOMPARE(audio.buffer_count(), 0u);
}

void TestLinuxCapture::permission_is_granted_at_once() {
    for (Which which : {Which::Mic, Which::System}) {
        auto capture = make_capture(which, {});
        int calls = 0;
        bool granted = false;
        capture->request_permission([&](bool answer) {
            ++calls;
            granted = answer;
        });
        QCOMPARE(calls, 1);
        QVERIFY(granted);
    }
}

// A recording that hits its file-size limit fails every append the way a full
// disk does; the failure must stay on the capture thread and leave the
// capture running.
void TestLinuxCapture::a_write_error_in_the_handler_stays_on_the_capture_thread() {
    FailureRecorder recorder;
    QTemporaryDir base;
    quillora::audio::AudioStorage storage(quillora::generate_id(), fs::path(base.path().toStdString()));
    storage.start();
    std::atomic<int> attempts{0};
    LinuxMicCapture capture;
    capture.on_audio = [&](quillora::audio::AudioData audio_data, double) {
        ++attempts;
        storage.write_mic(quillora::audio::AudioStorage::convert_float32_to_int16(audio_data));
    };
    rlimit previous{};
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &previous), 0);
    const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    // Limited once the connection is up, which sizes memory files of its own.
    capture.start();
    QTRY_VERIFY_WITH_TIMEOUT(attempts >= 1, 5000);
    rlimit small = previous;
    small.rlim_cur = 4096;
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
    QTRY_VERIFY_WITH_TIMEOUT(recorder.failures().size() >= 3, 5000);
    capture.stop();
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previous_handler);
    const auto failures = recorder.failures();
    QVERIFY(failures.size() >= 3);
    QVERIFY(failures.front().find("cannot write") != std::string::npos);
}

QTEST_GUILESS_MAIN(TestLinuxCapture)
#include "test_linux_capture.moc"
