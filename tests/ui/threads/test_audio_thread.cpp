#include "ui/threads/audio_thread.h"

#include "audio/capture/storage.h"
#include "core/failure_hook.h"
#include "models/identifiers.h"
#include "support/scripted_audio.h"
#include "support/temp_home.h"

#include <QSignalSpy>
#include <QTest>

#include <chrono>
#include <filesystem>
#include <limits>

using namespace std::chrono_literals;
using quillora::AudioThread;
using quillora::testing::ScriptedCapture;
using quillora::testing::ScriptedLog;
using quillora::testing::ScriptedTranscriber;
using quillora::testing::steady;
namespace fs = std::filesystem;

namespace {

using Samples = std::vector<float>;
using Buffers = std::vector<Samples>;

Samples silence_chunks(int chunks) { return Samples(static_cast<std::size_t>(chunks) * 480, 0.0F); }
Samples joined(std::initializer_list<Samples> parts) {
    Samples all;
    for (const Samples& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

struct Options {
    bool mic_transcriber_fails = false;
    bool system_transcriber_fails = false;
    bool system_capture_fails = false;
    bool mic_capture_unavailable = false;
    bool system_capture_unavailable = false;
    // The system's own recognisers instead of scripted ones.
    bool system_recognisers = false;
};

// One audio thread on scripted sources and recognisers, in a home of its own.
struct Rig {
    quillora::testing::TempHome home;
    std::shared_ptr<ScriptedLog> log = std::make_shared<ScriptedLog>();
    ScriptedCapture* mic = nullptr;
    ScriptedCapture* system = nullptr;
    ScriptedTranscriber* mic_transcriber = nullptr;
    ScriptedTranscriber* system_transcriber = nullptr;
    std::string session_id = quillora::generate_id();
    std::unique_ptr<AudioThread> thread;
    std::vector<QString> statuses;
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::pair<double, double>>> levels;
    std::mutex lock;

    explicit Rig(Options options = {}) {
        AudioThread::Parts parts{
            .make_mic_capture =
                [this, options](const std::optional<std::string>&) {
                    auto source = std::make_unique<ScriptedCapture>(log, "mic");
                    source->available = !options.mic_capture_unavailable;
                    mic = source.get();
                    return std::unique_ptr<quillora::audio::AudioCaptureSource>(std::move(source));
                },
            .make_system_capture =
                [this, options](const std::optional<std::string>&) {
                    auto source = std::make_unique<ScriptedCapture>(log, "system", options.system_capture_fails);
                    source->available = !options.system_capture_unavailable;
                    system = source.get();
                    return std::unique_ptr<quillora::audio::AudioCaptureSource>(std::move(source));
                },
            .make_transcriber =
                [this, options] {
                    auto transcriber = std::make_unique<ScriptedTranscriber>(log, "mic", options.mic_transcriber_fails);
                    mic_transcriber = transcriber.get();
                    return std::unique_ptr<quillora::audio::Transcriber>(std::move(transcriber));
                },
            .make_subprocess_transcriber =
                [this, options] {
                    auto transcriber =
                        std::make_unique<ScriptedTranscriber>(log, "system", options.system_transcriber_fails);
                    system_transcriber = transcriber.get();
                    return std::unique_ptr<quillora::audio::Transcriber>(std::move(transcriber));
                },
        };
        if (options.system_recognisers) {
            const AudioThread::Parts system = AudioThread::Parts::system();
            parts.make_transcriber = system.make_transcriber;
            parts.make_subprocess_transcriber = system.make_subprocess_transcriber;
        }
        thread = std::make_unique<AudioThread>(session_id, std::nullopt, std::nullopt, std::move(parts));
        QObject::connect(
            thread.get(), &AudioThread::status_changed, thread.get(),
            [this](const QString& status) {
                std::lock_guard guard(lock);
                statuses.push_back(status);
            },
            Qt::DirectConnection);
        QObject::connect(
            thread.get(), &AudioThread::audio_level, thread.get(),
            [this](double mic_rms, double system_rms) {
                std::lock_guard guard(lock);
                levels.push_back({std::chrono::steady_clock::now(), {mic_rms, system_rms}});
            },
            Qt::DirectConnection);
    }

    ~Rig() {
        if (thread->isRunning()) {
            thread->stop_recording();
            thread->wait();
        }
    }

    std::vector<QString> status_list() {
        std::lock_guard guard(lock);
        return statuses;
    }

    bool wait_for_status(const QString& status) {
        return QTest::qWaitFor(
            [&] {
                const auto all = status_list();
                return std::find(all.begin(), all.end(), status) != all.end();
            },
            5000);
    }

    void start_recording() {
        thread->start();
        QVERIFY(wait_for_status("Recording"));
    }

    void stop() {
        thread->stop_recording();
        QVERIFY(thread->wait(5000));
    }
};

std::uintmax_t wav_samples(const fs::path& file) { return (fs::file_size(file) - 44) / 2; }

}  // namespace

Q_DECLARE_METATYPE(Buffers)

class TestAudioThread : public QObject {
    Q_OBJECT

private slots:
    void echo_gate_lets_the_microphone_through_data();
    void echo_gate_lets_the_microphone_through();
    void system_audio_is_never_gated();
    void every_buffer_is_recorded_whether_or_not_it_was_recognised();
    void a_normal_session_reports_its_phases_in_order_and_stops_in_order();
    void levels_come_every_100_ms_with_the_latest_rms();
    void a_stop_during_the_start_wait_still_starts_and_stops_the_recognisers();
    void lines_leave_with_their_speaker();
    void a_recogniser_that_cannot_start_leaves_its_stream_recorded_data();
    void a_recogniser_that_cannot_start_leaves_its_stream_recorded();
    void without_a_vosk_model_both_streams_are_recorded_unrecognised();
    void a_source_with_nothing_to_capture_is_reported_data();
    void a_source_with_nothing_to_capture_is_reported();
    void a_failed_start_stops_what_was_started();
    void a_bad_buffer_is_dropped_and_the_session_goes_on();
    void stopped_recognisers_are_not_fed_nor_stopped_again();
    void a_buffer_after_the_stop_is_harmless();
};

void TestAudioThread::echo_gate_lets_the_microphone_through_data() {
    QTest::addColumn<Buffers>("system");
    QTest::addColumn<float>("mic_level");
    QTest::addColumn<bool>("recognised");

    QTest::newRow("no system audio yet") << Buffers{} << 0.01F << true;
    QTest::newRow("the first system chunk is never active") << Buffers{steady(0.5F, 480)} << 0.01F << true;
    QTest::newRow("a steady system level never becomes active") << Buffers{steady(0.3F, 480 * 12)} << 0.01F << true;
    QTest::newRow("a system chunk at 0.01 is never active")
        << Buffers{silence_chunks(10), steady(0.01F, 480)} << 0.01F << true;
    QTest::newRow("a jump to 0.1 after silence is active, a quieter mic is held")
        << Buffers{silence_chunks(10), steady(0.1F, 480)} << 0.02F << false;
    QTest::newRow("a clearly louder mic passes while the system is active")
        << Buffers{silence_chunks(10), steady(0.1F, 480)} << 0.05F << true;
    QTest::newRow("sixth chunk of the jump is still active")
        << Buffers{silence_chunks(10), steady(0.1F, 480 * 6)} << 0.1F << false;
    QTest::newRow("three inactive chunks later the mic is still held")
        << Buffers{silence_chunks(10), steady(0.1F, 480 * 9)} << 0.1F << false;
    QTest::newRow("the fourth inactive chunk frees the mic")
        << Buffers{silence_chunks(10), steady(0.1F, 480 * 10)} << 0.1F << true;
    QTest::newRow("ratio of exactly 3.0 is held") << Buffers{silence_chunks(9), steady(2.5F, 480)} << 0.75F << false;
    QTest::newRow("ratio of 3.2 passes") << Buffers{silence_chunks(9), steady(2.5F, 480)} << 0.8F << true;
    QTest::newRow("a 1000-sample buffer is three chunks: two inactive after the active one")
        << Buffers{silence_chunks(10), joined({steady(0.1F, 480), Samples(520, 0.0F)}), silence_chunks(1)} << 0.01F
        << false;
    QTest::newRow("and the fourth inactive chunk after it frees the mic")
        << Buffers{silence_chunks(10), joined({steady(0.1F, 480), Samples(520, 0.0F)}), silence_chunks(2)} << 0.01F
        << true;
    QTest::newRow("479 samples make one chunk of their own")
        << Buffers{silence_chunks(10), steady(0.1F, 479)} << 0.01F << false;
    QTest::newRow("every buffer starts a new chunk")
        << Buffers{silence_chunks(10), steady(0.1F, 240), steady(0.1F, 240), steady(0.1F, 240), steady(0.1F, 240)}
        << 0.01F << false;
    QTest::newRow("the eleventh chunk pushes the first out of the history")
        << Buffers{steady(2.5F, 480), silence_chunks(9), steady(0.1F, 480)} << 0.02F << false;
}

void TestAudioThread::echo_gate_lets_the_microphone_through() {
    QFETCH(Buffers, system);
    QFETCH(float, mic_level);
    QFETCH(bool, recognised);
    Rig rig;
    rig.start_recording();
    for (const Samples& buffer : system) {
        // Each buffer is handed over as the capture delivered it, in chunks of
        // its own when longer than one buffer's worth.
        rig.system->push(buffer);
    }
    rig.mic->push(steady(mic_level, 4096));
    QCOMPARE(rig.mic_transcriber->fed().size(), std::size_t{recognised ? 1U : 0U});
    rig.stop();
}

void TestAudioThread::system_audio_is_never_gated() {
    Rig rig;
    rig.start_recording();
    rig.system->push(silence_chunks(10));
    rig.system->push(steady(0.9F, 480));
    rig.system->push(Samples{});
    const auto fed = rig.system_transcriber->fed();
    QCOMPARE(fed.size(), std::size_t{3});
    QCOMPARE(fed[1], steady(0.9F, 480));
    QVERIFY(fed[2].empty());
    rig.stop();
}

void TestAudioThread::every_buffer_is_recorded_whether_or_not_it_was_recognised() {
    Rig rig;
    rig.start_recording();
    rig.system->push(silence_chunks(10));
    rig.system->push(steady(0.5F, 480));
    rig.mic->push(steady(0.1F, 1000));  // held by the gate
    rig.mic->push(steady(0.1F, 500));   // held by the gate
    QCOMPARE(rig.mic_transcriber->fed().size(), std::size_t{0});
    rig.stop();
    quillora::audio::AudioStorage storage(rig.session_id);
    QCOMPARE(wav_samples(storage.get_mic_path()), std::uintmax_t{1500});
    QCOMPARE(wav_samples(storage.get_system_path()), std::uintmax_t{5280});
}

void TestAudioThread::a_normal_session_reports_its_phases_in_order_and_stops_in_order() {
    Rig rig;
    rig.start_recording();
    QTest::qWait(150);
    rig.stop();
    QCOMPARE(rig.status_list(), (std::vector<QString>{"Starting", "Recording", "Stopped"}));
    QCOMPARE(rig.log->all(),
             (std::vector<std::string>{"mic capture start", "system capture start", "mic transcriber start",
                                       "system transcriber start", "mic capture stop", "system capture stop",
                                       "mic transcriber stop", "system transcriber stop"}));
}

void TestAudioThread::levels_come_every_100_ms_with_the_latest_rms() {
    Rig rig;
    rig.start_recording();
    {
        std::lock_guard guard(rig.lock);
        QVERIFY(!rig.levels.empty());
        QCOMPARE(rig.levels.front().second, (std::pair<double, double>{0.0, 0.0}));
    }
    rig.mic->push(steady(0.5F, 4096));
    rig.system->push(steady(0.25F, 1024));
    QTest::qWait(650);
    rig.stop();
    std::lock_guard guard(rig.lock);
    QVERIFY2(rig.levels.size() >= 4 && rig.levels.size() <= 9, std::to_string(rig.levels.size()).c_str());
    for (std::size_t i = 1; i < rig.levels.size(); ++i) {
        QVERIFY(rig.levels[i].first - rig.levels[i - 1].first >= 90ms);
    }
    QCOMPARE(rig.levels.back().second, (std::pair<double, double>{0.5, 0.25}));
}

void TestAudioThread::a_stop_during_the_start_wait_still_starts_and_stops_the_recognisers() {
    Rig rig;
    rig.thread->start();
    QVERIFY(QTest::qWaitFor([&] { return !rig.status_list().empty(); }, 2000));
    rig.thread->stop_recording();
    QVERIFY(rig.thread->wait(5000));
    QCOMPARE(rig.status_list(), (std::vector<QString>{"Starting", "Recording", "Stopped"}));
    std::lock_guard guard(rig.lock);
    QVERIFY(rig.levels.empty());
    const auto log = rig.log->all();
    QCOMPARE(std::count(log.begin(), log.end(), "mic transcriber start"), 1);
    QCOMPARE(std::count(log.begin(), log.end(), "system transcriber stop"), 1);
}

void TestAudioThread::lines_leave_with_their_speaker() {
    Rig rig;
    QSignalSpy lines(rig.thread.get(), &AudioThread::transcript_update);
    rig.start_recording();
    QVERIFY(rig.mic_transcriber->report("hello", 0.7, false));
    QVERIFY(rig.system_transcriber->report("", 0.9, true));
    QVERIFY(rig.mic_transcriber->report("hello", 0.7, false));
    rig.stop();
    QCOMPARE(lines.count(), 3);
    QCOMPARE(lines[0], (QList<QVariant>{"user", "hello", 0.7, false}));
    QCOMPARE(lines[1], (QList<QVariant>{"other", "", 0.9, true}));
    QCOMPARE(lines[2], (QList<QVariant>{"user", "hello", 0.7, false}));
}

void TestAudioThread::a_recogniser_that_cannot_start_leaves_its_stream_recorded_data() {
    QTest::addColumn<bool>("mic_fails");
    QTest::addColumn<QString>("note");
    QTest::newRow("microphone") << true << AudioThread::MIC_TRANSCRIPTION_UNAVAILABLE;
    QTest::newRow("system audio") << false << AudioThread::SYSTEM_TRANSCRIPTION_UNAVAILABLE;
}

void TestAudioThread::a_recogniser_that_cannot_start_leaves_its_stream_recorded() {
    QFETCH(bool, mic_fails);
    QFETCH(QString, note);
    Rig rig({.mic_transcriber_fails = mic_fails, .system_transcriber_fails = !mic_fails});
    rig.start_recording();
    rig.mic->push(steady(0.2F, 100));
    rig.system->push(steady(0.2F, 100));
    ScriptedTranscriber* working = mic_fails ? rig.system_transcriber : rig.mic_transcriber;
    QCOMPARE(working->fed().size(), std::size_t{1});
    QVERIFY(working->report("still heard", 0.5, true));
    rig.stop();
    QCOMPARE(rig.status_list(), (std::vector<QString>{"Starting", note, "Recording", "Stopped"}));
    quillora::audio::AudioStorage storage(rig.session_id);
    QCOMPARE(wav_samples(storage.get_mic_path()), std::uintmax_t{100});
    QCOMPARE(wav_samples(storage.get_system_path()), std::uintmax_t{100});
}

void TestAudioThread::without_a_vosk_model_both_streams_are_recorded_unrecognised() {
    // The fresh home holds no model: the normal state before its download.
    Rig rig({.system_recognisers = true});
    QSignalSpy lines(rig.thread.get(), &AudioThread::transcript_update);
    rig.start_recording();
    rig.mic->push(steady(0.2F, 4800));
    rig.system->push(steady(0.2F, 4800));
    QTest::qWait(150);
    rig.stop();
    QCOMPARE(rig.status_list(),
             (std::vector<QString>{"Starting", AudioThread::MIC_TRANSCRIPTION_UNAVAILABLE,
                                   AudioThread::SYSTEM_TRANSCRIPTION_UNAVAILABLE, "Recording", "Stopped"}));
    QCOMPARE(lines.count(), 0);
    quillora::audio::AudioStorage storage(rig.session_id);
    QCOMPARE(wav_samples(storage.get_mic_path()), std::uintmax_t{4800});
    QCOMPARE(wav_samples(storage.get_system_path()), std::uintmax_t{4800});
}

void TestAudioThread::a_source_with_nothing_to_capture_is_reported_data() {
    QTest::addColumn<bool>("mic_unavailable");
    QTest::addColumn<bool>("system_unavailable");
    QTest::addColumn<std::vector<QString>>("statuses");
    QTest::newRow("microphone") << true << false
                                << std::vector<QString>{"Starting", AudioThread::MIC_CAPTURE_UNAVAILABLE, "Recording",
                                                        "Stopped"};
    QTest::newRow("system sound") << false << true
                                  << std::vector<QString>{"Starting", AudioThread::SYSTEM_CAPTURE_UNAVAILABLE,
                                                          "Recording", "Stopped"};
    QTest::newRow("both") << true << true
                          << std::vector<QString>{"Starting", AudioThread::MIC_CAPTURE_UNAVAILABLE,
                                                  AudioThread::SYSTEM_CAPTURE_UNAVAILABLE, "Recording", "Stopped"};
}

// The session still runs and is recorded; only the silence is explained.
void TestAudioThread::a_source_with_nothing_to_capture_is_reported() {
    QFETCH(bool, mic_unavailable);
    QFETCH(bool, system_unavailable);
    QFETCH(std::vector<QString>, statuses);
    Rig rig({.mic_capture_unavailable = mic_unavailable, .system_capture_unavailable = system_unavailable});
    rig.start_recording();
    rig.stop();
    QCOMPARE(rig.status_list(), statuses);
}

void TestAudioThread::a_failed_start_stops_what_was_started() {
    std::vector<std::string> failures;
    const auto previous = quillora::set_failure_handler(
        [&](std::exception_ptr failure) { failures.push_back(quillora::describe_failure(failure)); });
    {
        Rig rig({.system_capture_fails = true});
        rig.thread->start();
        QVERIFY(rig.thread->wait(5000));
        QCOMPARE(rig.status_list(), std::vector<QString>{"Starting"});
        QCOMPARE(rig.log->all(),
                 (std::vector<std::string>{"mic capture start", "system capture start", "mic capture stop",
                                           "system capture stop", "mic transcriber stop", "system transcriber stop"}));
        // The recordings were closed: a buffer arriving now writes nothing.
        rig.mic->push(steady(0.2F, 100));
        quillora::audio::AudioStorage storage(rig.session_id);
        QCOMPARE(wav_samples(storage.get_mic_path()), std::uintmax_t{0});
    }
    quillora::set_failure_handler(previous);
    QCOMPARE(failures.size(), std::size_t{1});
}

void TestAudioThread::a_bad_buffer_is_dropped_and_the_session_goes_on() {
    Rig rig;
    rig.start_recording();
    rig.mic->push({0.1F, std::numeric_limits<float>::quiet_NaN()});
    rig.mic->push_bytes(std::vector<std::uint8_t>(7, 0));
    rig.mic_transcriber->feed_fails = true;
    rig.mic->push(steady(0.1F, 10));
    rig.mic->push(steady(0.1F, 20));
    QCOMPARE(rig.mic_transcriber->fed().size(), std::size_t{1});
    QCOMPARE(rig.mic_transcriber->fed()[0].size(), std::size_t{20});
    rig.system_transcriber->feed_fails = true;
    rig.system->push({std::numeric_limits<float>::infinity()});
    rig.system->push(steady(0.1F, 30));
    QCOMPARE(rig.system_transcriber->fed().size(), std::size_t{1});
    QTest::qWait(120);
    rig.stop();
    QCOMPARE(rig.status_list().back(), QString("Stopped"));
}

void TestAudioThread::stopped_recognisers_are_not_fed_nor_stopped_again() {
    Rig rig;
    rig.start_recording();
    rig.thread->stop_transcribers();
    rig.mic->push(steady(0.2F, 100));
    rig.system->push(steady(0.2F, 100));
    QVERIFY(rig.mic_transcriber->fed().empty());
    QVERIFY(rig.system_transcriber->fed().empty());
    rig.stop();
    const auto log = rig.log->all();
    QCOMPARE(std::count(log.begin(), log.end(), "mic transcriber stop"), 1);
    QCOMPARE(std::count(log.begin(), log.end(), "system transcriber stop"), 1);
    quillora::audio::AudioStorage storage(rig.session_id);
    QCOMPARE(wav_samples(storage.get_mic_path()), std::uintmax_t{100});
}

void TestAudioThread::a_buffer_after_the_stop_is_harmless() {
    Rig rig;
    rig.start_recording();
    rig.stop();
    rig.mic->push(steady(0.2F, 100));
    rig.system->push(steady(0.2F, 100));
    QVERIFY(rig.mic_transcriber->fed().empty());
}

QTEST_GUILESS_MAIN(TestAudioThread)
#include "test_audio_thread.moc"
