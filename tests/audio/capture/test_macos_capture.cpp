#include "audio/capture/macos.h"
#include "support/pulse_audio.h"
#include "support/scripted_platform.h"

#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cstring>
#include <thread>

using namespace std::chrono_literals;
using quillora::audio::AudioData;
using quillora::audio::MacOSMicCapture;
using quillora::audio::MacOSSystemCapture;
using quillora::testing::CapturedAudio;
using quillora::testing::ScopedAudioTap;
using quillora::testing::ScopedScreenCapture;
using quillora::testing::ScriptedSampleBuffer;
namespace fs = std::filesystem;
namespace platform = quillora::platform;

namespace {

// What one capture handed to on_audio, collected on the calling thread.
struct Deliveries {
    std::vector<std::vector<float>> buffers;
    std::vector<std::vector<std::uint8_t>> bytes;
    std::vector<double> timestamps;

    quillora::audio::AudioCallback handler() {
        return [this](AudioData audio_data, double timestamp) {
            bytes.emplace_back(audio_data.begin(), audio_data.end());
            buffers.push_back(quillora::testing::floats_of(audio_data));
            timestamps.push_back(timestamp);
        };
    }
};

std::vector<float> ramp(std::size_t count, float offset = 0.0f) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = offset + static_cast<float>(i) / 10000.0f;
    return samples;
}

std::vector<std::uint8_t> bytes_of(const std::vector<float>& samples) {
    std::vector<std::uint8_t> bytes(samples.size() * 4);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

}  // namespace

class TestMacOSCapture : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    // On the PulseAudio back end of the layers.
    void system_capture_hears_the_speakers_only_while_they_play();
    void microphone_capture_hears_the_microphone_only_while_it_plays();
    void no_buffer_arrives_after_stop_on_the_sound_server();
    void no_sound_server_gives_no_buffers_and_no_hang();

    // Microphone on the scripted tap.
    void microphone_before_start_reports_48k_and_stop_does_nothing();
    void microphone_start_twice_makes_one_engine_and_one_tap();
    void microphone_at_48k_delivers_the_first_channel_as_it_came();
    void microphone_at_44k1_delivers_48k_samples_timed_by_the_device_rate();
    void microphone_delivers_nothing_without_a_handler_or_float_data();
    void microphone_zero_frames_give_an_empty_delivery();
    void microphone_engine_that_fails_to_start_is_silent();
    void microphone_restart_uses_a_new_engine_and_reads_the_rate_again();
    void microphone_permission_and_availability_come_from_the_layer();

    // System audio on the scripted screen capture.
    void system_start_asks_for_content_and_is_not_yet_running();
    void system_content_error_or_no_display_starts_nothing_data();
    void system_content_error_or_no_display_starts_nothing();
    void system_stream_is_audio_only_at_48k_mono_on_the_first_display();
    void system_delivers_audio_buffers_bytes_and_times_exactly();
    void system_start_error_stops_running_and_a_new_start_asks_again();
    void system_stop_in_the_request_window_keeps_the_stream_from_starting();
    void system_start_twice_makes_one_request_and_one_stream();
    void system_stop_leaves_no_stream_and_late_buffers_are_harmless();
    void system_framework_that_will_not_load();
    void system_permission_follows_the_content();

private:
    QTemporaryDir dir_;
    fs::path speech_;
};

void TestMacOSCapture::initTestCase() {
    speech_ = quillora::testing::make_speech_wav(fs::path(dir_.path().toStdString()),
                                                 "Could you send the contract by Friday?");
}

void TestMacOSCapture::system_capture_hears_the_speakers_only_while_they_play() {
    CapturedAudio audio;
    MacOSSystemCapture capture;
    capture.on_audio = audio.handler();
    capture.start();
    const auto levels = quillora::testing::play_and_measure(audio, speech_, quillora::testing::SPEAKER_SINK);
    const auto mic_levels = quillora::testing::play_and_measure(audio, speech_, quillora::testing::MIC_FEED_SINK);
    capture.stop();
    QVERIFY(levels.played);
    QVERIFY2(levels.before < quillora::testing::SILENCE_RMS, qPrintable(QString::number(levels.before)));
    QVERIFY2(levels.during > quillora::testing::SPEECH_RMS, qPrintable(QString::number(levels.during)));
    QVERIFY2(levels.after < quillora::testing::SILENCE_RMS, qPrintable(QString::number(levels.after)));
    QVERIFY2(mic_levels.during < quillora::testing::SILENCE_RMS, qPrintable(QString::number(mic_levels.during)));
    QVERIFY(!audio.overlapped());
    QVERIFY(!audio.odd_length());
    QVERIFY(!audio.out_of_order());
}

void TestMacOSCapture::microphone_capture_hears_the_microphone_only_while_it_plays() {
    CapturedAudio audio;
    MacOSMicCapture capture;
    capture.on_audio = audio.handler();
    capture.start();
    const auto levels = quillora::testing::play_and_measure(audio, speech_, quillora::testing::MIC_FEED_SINK);
    const auto speaker_levels = quillora::testing::play_and_measure(audio, speech_, quillora::testing::SPEAKER_SINK);
    capture.stop();
    QVERIFY(levels.played);
    QVERIFY2(levels.before < quillora::testing::SILENCE_RMS, qPrintable(QString::number(levels.before)));
    QVERIFY2(levels.during > quillora::testing::SPEECH_RMS, qPrintable(QString::number(levels.during)));
    QVERIFY2(levels.after < quillora::testing::SILENCE_RMS, qPrintable(QString::number(levels.after)));
    QVERIFY2(speaker_levels.during < quillora::testing::SILENCE_RMS,
             qPrintable(QString::number(speaker_levels.during)));
    QVERIFY(!audio.overlapped());
    QVERIFY(!audio.out_of_order());
}

void TestMacOSCapture::no_buffer_arrives_after_stop_on_the_sound_server() {
    std::atomic<bool> stopped{false};
    std::atomic<int> late{0};
    std::atomic<int> delivered{0};
    const auto count = [&](AudioData, double) {
        if (stopped) ++late;
        ++delivered;
    };
    MacOSMicCapture mic;
    MacOSSystemCapture system;
    mic.on_audio = count;
    system.on_audio = count;
    mic.start();
    system.start();
    QTRY_VERIFY_WITH_TIMEOUT(delivered > 10 && system.running(), 5000);
    mic.stop();
    system.stop();
    stopped = true;
    std::this_thread::sleep_for(300ms);
    QCOMPARE(late.load(), 0);
}

void TestMacOSCapture::no_sound_server_gives_no_buffers_and_no_hang() {
    quillora::testing::NoSoundServer no_server;
    CapturedAudio audio;
    MacOSMicCapture mic;
    MacOSSystemCapture system;
    mic.on_audio = audio.handler();
    system.on_audio = audio.handler();
    QVERIFY(!mic.is_available());
    const auto begin = std::chrono::steady_clock::now();
    mic.start();
    system.start();
    QVERIFY(std::chrono::steady_clock::now() - begin < 1s);
    std::this_thread::sleep_for(700ms);
    QVERIFY(!system.running());
    std::atomic<int> answers{0};
    std::atomic<bool> granted{true};
    system.request_permission([&](bool answer) {
        granted = answer;
        ++answers;
    });
    QTRY_COMPARE_WITH_TIMEOUT(answers.load(), 1, 5000);
    QVERIFY(!granted);
    const auto stopping = std::chrono::steady_clock::now();
    mic.stop();
    system.stop();
    QVERIFY(std::chrono::steady_clock::now() - stopping < 1s);
    QCOMPARE(audio.buffer_count(), 0u);
}

void TestMacOSCapture::microphone_before_start_reports_48k_and_stop_does_nothing() {
    ScopedAudioTap tap;
    MacOSMicCapture capture;
    QCOMPARE(capture.sample_rate(), 48000.0);
    capture.stop();
    QCOMPARE(tap->engines_made, 0);
    QCOMPARE(tap->engine_stops, 0);
}

void TestMacOSCapture::microphone_start_twice_makes_one_engine_and_one_tap() {
    ScopedAudioTap tap;
    MacOSMicCapture capture;
    Deliveries got;
    capture.on_audio = got.handler();
    capture.start();
    capture.start();
    QCOMPARE(tap->engines_made, 1);
    QCOMPARE(tap->taps_installed, 1);
    QCOMPARE(tap->tap_buffer_size, MacOSMicCapture::BUFFER_SIZE);
    QVERIFY(tap->feed({ramp(4096)}, 0));
    QCOMPARE(got.buffers.size(), 1u);
    capture.stop();
    QCOMPARE(tap->taps_removed, 1);
    QCOMPARE(tap->engine_stops, 1);
    QVERIFY(!tap->feed({ramp(16)}, 4096));
}

void TestMacOSCapture::microphone_at_48k_delivers_the_first_channel_as_it_came() {
    ScopedAudioTap tap;
    tap->format = {48000.0, 2};
    MacOSMicCapture capture;
    Deliveries got;
    capture.on_audio = got.handler();
    capture.start();
    const auto left = ramp(4096);
    const auto right = ramp(4096, 0.5f);
    QVERIFY(tap->feed({left, right}, 96000));
    QCOMPARE(got.buffers.size(), 1u);
    QCOMPARE(got.bytes.front().size(), 4u * 4096);
    QCOMPARE(got.buffers.front(), left);
    QCOMPARE(got.timestamps.front(), 2.0);
}

void TestMacOSCapture::microphone_at_44k1_delivers_48k_samples_timed_by_the_device_rate() {
    ScopedAudioTap tap;
    tap->format = {44100.0, 1};
    MacOSMicCapture capture;
    Deliveries got;
    capture.on_audio = got.handler();
    capture.start();
    QCOMPARE(capture.sample_rate(), 44100.0);
    // A 1 kHz tone, fed in ten buffers: the output must be the same tone at 48 kHz.
    std::size_t total_out = 0;
    std::vector<float> output;
    for (int b = 0; b < 10; ++b) {
        std::vector<float> buffer(4410);
        for (std::size_t i = 0; i < buffer.size(); ++i) {
            buffer[i] = static_cast<float>(std::sin(2 * M_PI * 1000.0 * (b * 4410.0 + i) / 44100.0));
        }
        QVERIFY(tap->feed({buffer}, b * 4410));
        total_out += got.buffers.back().size();
        output.insert(output.end(), got.buffers.back().begin(), got.buffers.back().end());
        QCOMPARE(got.timestamps.back(), b * 4410 / 44100.0);
    }
    QVERIFY2(total_out >= 47990 && total_out <= 48000, qPrintable(QString::number(total_out)));
    double worst = 0.0;
    for (std::size_t j = 0; j < output.size(); ++j) {
        const double expected = std::sin(2 * M_PI * 1000.0 * j / 48000.0);
        worst = std::max(worst, std::abs(expected - output[j]));
    }
    // Linear interpolation of a 1 kHz tone at 44.1 kHz stays within a few hundredths.
    QVERIFY2(worst < 0.03, qPrintable(QString::number(worst)));
}

void TestMacOSCapture::microphone_delivers_nothing_without_a_handler_or_float_data() {
    ScopedAudioTap tap;
    MacOSMicCapture capture;
    capture.start();
    QVERIFY(tap->feed({ramp(64)}, 0));
    Deliveries got;
    capture.stop();
    capture.on_audio = got.handler();
    capture.start();
    QVERIFY(tap->feed_without_float_data(64, 0));
    QVERIFY(got.buffers.empty());
}

void TestMacOSCapture::microphone_zero_frames_give_an_empty_delivery() {
    ScopedAudioTap tap;
    MacOSMicCapture capture;
    Deliveries got;
    capture.on_audio = got.handler();
    capture.start();
    QVERIFY(tap->feed({std::vector<float>{}}, 480));
    QCOMPARE(got.bytes.size(), 1u);
    QVERIFY(got.bytes.front().empty());
    QCOMPARE(got.timestamps.front(), 0.01);
}

void TestMacOSCapture::microphone_engine_that_fails_to_start_is_silent() {
    ScopedAudioTap tap;
    tap->engine_starts = false;
    MacOSMicCapture capture;
    capture.start();
    QCOMPARE(tap->engine_starts_asked, 1);
    capture.stop();
    QCOMPARE(tap->taps_removed, 1);
    QCOMPARE(tap->engine_stops, 1);
}

void TestMacOSCapture::microphone_restart_uses_a_new_engine_and_reads_the_rate_again() {
    ScopedAudioTap tap;
    MacOSMicCapture capture;
    capture.start();
    capture.stop();
    tap->format = {16000.0, 1};
    capture.start();
    QCOMPARE(tap->engines_made, 2);
    QCOMPARE(capture.sample_rate(), 16000.0);
}

void TestMacOSCapture::microphone_permission_and_availability_come_from_the_layer() {
    ScopedAudioTap tap;
    MacOSMicCapture capture;
    QVERIFY(capture.is_available());
    tap->session_present = false;
    QVERIFY(!capture.is_available());
    tap->access_granted = false;
    int calls = 0;
    bool granted = true;
    capture.request_permission([&](bool answer) {
        ++calls;
        granted = answer;
    });
    QCOMPARE(calls, 1);
    QVERIFY(!granted);
}

void TestMacOSCapture::system_start_asks_for_content_and_is_not_yet_running() {
    ScopedScreenCapture screen;
    MacOSSystemCapture capture;
    capture.start();
    QCOMPARE(screen->content_requests, 1);
    QVERIFY(!capture.running());
    QVERIFY(screen->streams.empty());
}

void TestMacOSCapture::system_content_error_or_no_display_starts_nothing_data() {
    QTest::addColumn<bool>("with_error");
    QTest::addColumn<bool>("with_content");
    QTest::addColumn<int>("displays");
    QTest::newRow("no permission") << true << false << 0;
    QTest::newRow("no content") << false << false << 0;
    QTest::newRow("no display") << false << true << 0;
}

void TestMacOSCapture::system_content_error_or_no_display_starts_nothing() {
    QFETCH(bool, with_error);
    QFETCH(bool, with_content);
    QFETCH(int, displays);
    ScopedScreenCapture screen;
    MacOSSystemCapture capture;
    capture.start();
    platform::ShareableContent content;
    content.displays.resize(static_cast<std::size_t>(displays));
    QVERIFY(screen->answer_content(with_content ? std::optional(content) : std::nullopt,
                                   with_error ? std::optional(platform::StreamError{"denied"}) : std::nullopt));
    QVERIFY(!capture.running());
    QVERIFY(screen->streams.empty());
    capture.stop();
    // A failed request leaves the capture free to try again.
    capture.start();
    QCOMPARE(screen->content_requests, 2);
}

void TestMacOSCapture::system_stream_is_audio_only_at_48k_mono_on_the_first_display() {
    ScopedScreenCapture screen;
    MacOSSystemCapture capture;
    capture.start();
    platform::ShareableContent content{.displays = {{.display_id = 3}, {.display_id = 4}}};
    QVERIFY(screen->answer_content(content, std::nullopt));
    QCOMPARE(screen->streams.size(), 1u);
    const auto& stream = *screen->streams.front();
    QCOMPARE(stream.filter.display.display_id, 3u);
    QVERIFY(stream.filter.excluded_windows.empty());
    QVERIFY(stream.configuration.captures_audio);
    QVERIFY(stream.configuration.excludes_current_process_audio);
    QCOMPARE(stream.configuration.sample_rate, 48000);
    QCOMPARE(stream.configuration.channel_count, 1);
    QCOMPARE(stream.outputs.size(), 1u);
    QCOMPARE(stream.outputs.front().first, platform::STREAM_OUTPUT_TYPE_AUDIO);
    QCOMPARE(stream.start_calls, 1);
    QVERIFY(capture.running());
}

void TestMacOSCapture::system_delivers_audio_buffers_bytes_and_times_exactly() {
    ScopedScreenCapture screen;
    MacOSSystemCapture capture;
    Deliveries got;
    capture.on_audio = got.handler();
    capture.start();
    QVERIFY(screen->answer_content(quillora::testing::one_display(), std::nullopt));
    auto& stream = *screen->streams.front();
    const auto bytes = bytes_of(ramp(1024));
    stream.output(ScriptedSampleBuffer(bytes, {96000, 48000}), platform::STREAM_OUTPUT_TYPE_AUDIO);
    stream.output(ScriptedSampleBuffer(bytes, {0, 48000}), platform::STREAM_OUTPUT_TYPE_SCREEN);
    stream.output(ScriptedSampleBuffer(std::nullopt, {0, 48000}), platform::STREAM_OUTPUT_TYPE_AUDIO);
    stream.output(ScriptedSampleBuffer(bytes, {48000, 96000}, true), platform::STREAM_OUTPUT_TYPE_AUDIO);
    QCOMPARE(got.bytes.size(), 2u);
    QCOMPARE(got.bytes[0], bytes);
    QCOMPARE(got.timestamps[0], 2.0);
    // A failed copy hands on silence of the same length.
    QCOMPARE(got.bytes[1], std::vector<std::uint8_t>(bytes.size(), 0));
    QCOMPARE(got.timestamps[1], 0.5);
    capture.on_audio = nullptr;
    stream.output(ScriptedSampleBuffer(bytes, {0, 48000}), platform::STREAM_OUTPUT_TYPE_AUDIO);
    QCOMPARE(got.bytes.size(), 2u);
}

void TestMacOSCapture::system_start_error_stops_running_and_a_new_start_asks_again() {
    ScopedScreenCapture screen;
    MacOSSystemCapture capture;
    capture.start();
    QVERIFY(screen->answer_content(quillora::testing::one_display(), std::nullopt));
    screen->streams.front()->complete_start(platform::StreamError{"refused"});
    QVERIFY(!capture.running());
    capture.stop();
    QCOMPARE(screen->streams.front()->stop_calls, 0);
    capture.start();
    QCOMPARE(screen->content_requests, 2);
    QVERIFY(screen->answer_content(quillora::testing::one_display(), std::nullopt));
    QCOMPARE(screen->streams.size(), 2u);
    screen->streams.back()->complete_start(std::nullopt);
    QVERIFY(capture.running());
}

void TestMacOSCapture::system_stop_in_the_request_window_keeps_the_stream_from_starting() {
    ScopedScreenCapture screen;
    MacOSSystemCapture capture;
    capture.start();
    capture.stop();
    QVERIFY(screen->answer_content(quillora::testing::one_display(), std::nullopt));
    QVERIFY(screen->streams.empty());
    QVERIFY(!capture.running());
}

void TestMacOSCapture::system_start_twice_makes_one_request_and_one_stream() {
    ScopedScreenCapture screen;
    MacOSSystemCapture capture;
    capture.start();
    capture.start();
    QCOMPARE(screen->content_requests, 1);
    QVERIFY(screen->answer_content(quillora::testing::one_display(), std::nullopt));
    capture.start();
    QCOMPARE(screen->content_requests, 1);
    QCOMPARE(screen->streams.size(), 1u);
}

void TestMacOSCapture::system_stop_leaves_no_stream_and_late_buffers_are_harmless() {
    ScopedScreenCapture screen;
    Deliveries got;
    std::shared_ptr<quillora::testing::ScriptedStream> stream;
    {
        MacOSSystemCapture capture;
        capture.on_audio = got.handler();
        capture.start();
        QVERIFY(screen->answer_content(quillora::testing::one_display(), std::nullopt));
        stream = screen->streams.front();
        capture.stop();
        QCOMPARE(stream->stop_calls, 1);
        QVERIFY(!capture.running());
        capture.stop();
        QCOMPARE(stream->stop_calls, 1);
        // The stream may still hand over a buffer after stop() returned.
        stream->output(ScriptedSampleBuffer(bytes_of(ramp(8)), {0, 48000}), platform::STREAM_OUTPUT_TYPE_AUDIO);
        QCOMPARE(got.bytes.size(), 1u);
    }
    // Once the capture is gone, a stream that still calls its output reaches nothing.
    stream->output(ScriptedSampleBuffer(bytes_of(ramp(8)), {0, 48000}), platform::STREAM_OUTPUT_TYPE_AUDIO);
    QCOMPARE(got.bytes.size(), 1u);
}

void TestMacOSCapture::system_framework_that_will_not_load() {
    ScopedScreenCapture screen;
    screen->loads = false;
    MacOSSystemCapture capture;
    QVERIFY(!capture.is_available());
    QVERIFY_THROWS_EXCEPTION(platform::FrameworkLoadError, capture.start());
    QVERIFY(!capture.running());
    const auto caller = std::this_thread::get_id();
    int calls = 0;
    bool granted = true;
    bool on_caller = false;
    capture.request_permission([&](bool answer) {
        ++calls;
        granted = answer;
        on_caller = std::this_thread::get_id() == caller;
    });
    QCOMPARE(calls, 1);
    QVERIFY(!granted);
    QVERIFY(on_caller);
}

void TestMacOSCapture::system_permission_follows_the_content() {
    ScopedScreenCapture screen;
    MacOSSystemCapture capture;
    std::vector<bool> answers;
    capture.request_permission([&](bool granted) { answers.push_back(granted); });
    capture.request_permission([&](bool granted) { answers.push_back(granted); });
    QVERIFY(answers.empty());
    QVERIFY(screen->answer_content(quillora::testing::one_display(), platform::StreamError{"late"}));
    QVERIFY(screen->answer_content(std::nullopt, platform::StreamError{"denied"}));
    QCOMPARE(answers, (std::vector<bool>{true, false}));
}

QTEST_GUILESS_MAIN(TestMacOSCapture)
#include "test_macos_capture.moc"
