#include "audio/capture/linux_capture.h"
#include "audio/transcription/apple_speech.h"
#include "audio/transcription/subprocess_transcriber.h"
#include "models/identifiers.h"
#include "support/pulse_audio.h"
#include "support/temp_home.h"
#include "ui/threads/audio_thread.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>

using namespace std::chrono_literals;
using quillora::testing::play_into_sink;

namespace {

constexpr char WORDS[] = "good morning everybody";
constexpr char KEY_WORD[] = "everybody";
// How long the captures and recognisers may take to come up, and the
// recognisers to hear the played speech. Decoding it takes a few seconds of
// processor time, which on a loaded machine stretch to much longer; the
// limits only end a test that has failed.
constexpr auto START_LIMIT = 30s;
constexpr int HEARING_MS = 60000;

struct Line {
    std::string speaker;
    std::string text;
    bool is_final;
};

struct Lines {
    std::mutex lock;
    std::vector<Line> all;
    void add(Line line) {
        std::lock_guard guard(lock);
        all.push_back(std::move(line));
    }
    bool has_final(const std::string& speaker, const std::string& word) {
        std::lock_guard guard(lock);
        return std::any_of(all.begin(), all.end(), [&](const Line& line) {
            return line.is_final && line.speaker == speaker && line.text.find(word) != std::string::npos;
        });
    }
    std::string describe() {
        std::lock_guard guard(lock);
        std::string text;
        for (const Line& line : all)
            text += line.speaker + (line.is_final ? " [final] " : " [partial] ") + line.text + "\n";
        return text;
    }
};

}  // namespace

class TestLiveTranscription : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void system_speech_through_the_child_recogniser_gives_a_line_with_its_key_word();
    void a_recorded_session_hears_each_speaker_on_the_device_data();
    void a_recorded_session_hears_each_speaker_on_the_device();

private:
    QTemporaryDir dir_;
    std::filesystem::path speech_;
};

void TestLiveTranscription::initTestCase() {
    // Said three times with pauses between, so the later utterances are heard by a
    // decoder that has settled on the levels of the first: of those it gets the
    // key word wherever the speech falls on its frames.
    const auto once = quillora::testing::make_speech_wav(dir_.path().toStdString(), WORDS);
    speech_ = once.parent_path() / "twice.wav";
    QProcess sox;
    sox.start("sox", {QString::fromStdString(once.string()), QString::fromStdString(speech_.string()), "pad", "0",
                      "1.5", "repeat", "2"});
    QVERIFY(sox.waitForFinished(30000) && sox.exitCode() == 0);
}

void TestLiveTranscription::system_speech_through_the_child_recogniser_gives_a_line_with_its_key_word() {
    quillora::audio::LinuxSystemCapture capture;
    quillora::audio::SubprocessTranscriber transcriber;
    Lines lines;
    std::atomic<bool> delivering = false;
    capture.on_audio = [&](quillora::audio::AudioData data, double) {
        delivering = true;
        transcriber.feed_audio(data);
    };
    transcriber.start([&](const std::string& text, double, bool is_final) { lines.add({"other", text, is_final}); });
    capture.start();
    // The capture connects to the sound server on a thread of its own.
    QVERIFY(QTest::qWaitFor([&] { return delivering.load(); }, std::chrono::milliseconds(START_LIMIT).count()));
    QVERIFY(play_into_sink(speech_, quillora::testing::SPEAKER_SINK));
    const bool heard = QTest::qWaitFor([&] { return lines.has_final("other", KEY_WORD); }, HEARING_MS);
    capture.stop();
    transcriber.stop();
    if (!heard) qWarning("%s", lines.describe().c_str());
    QVERIFY(heard);
}

void TestLiveTranscription::a_recorded_session_hears_each_speaker_on_the_device_data() {
    QTest::addColumn<QString>("sink");
    QTest::addColumn<QString>("speaker");
    QTest::newRow("microphone") << quillora::testing::MIC_FEED_SINK << "user";
    QTest::newRow("system audio") << quillora::testing::SPEAKER_SINK << "other";
}

void TestLiveTranscription::a_recorded_session_hears_each_speaker_on_the_device() {
    QFETCH(QString, sink);
    QFETCH(QString, speaker);
    quillora::testing::TempHome home;
    // The system's own captures, with the on-device recognisers of macOS on
    // their Linux layer in place of the offline one.
    // Each watched, so the speech is played once all of them can hear it.
    quillora::testing::ReadyToHear ready;
    const quillora::AudioThread::Parts system = quillora::AudioThread::Parts::system();
    quillora::AudioThread::Parts parts{
        .make_mic_capture = [&ready,
                             system](const auto& device) { return ready.watch(system.make_mic_capture(device)); },
        .make_system_capture = [&ready,
                                system](const auto& device) { return ready.watch(system.make_system_capture(device)); },
        .make_transcriber =
            [&ready] { return ready.watch(std::make_unique<quillora::audio::AppleSpeechTranscriber>()); },
        .make_subprocess_transcriber =
            [&ready] { return ready.watch(std::make_unique<quillora::audio::SubprocessTranscriber>()); },
    };
    quillora::AudioThread thread(quillora::generate_id(), std::nullopt, std::nullopt, std::move(parts));
    Lines lines;
    QObject::connect(
        &thread, &quillora::AudioThread::transcript_update, &thread,
        [&](const QString& who, const QString& text, double, bool is_final) {
            lines.add({who.toStdString(), text.toStdString(), is_final});
        },
        Qt::DirectConnection);
    thread.start();
    QVERIFY2(ready.wait(START_LIMIT), "the captures and recognisers did not come up");
    QVERIFY(play_into_sink(speech_, sink.toStdString()));
    const bool heard = QTest::qWaitFor([&] { return lines.has_final(speaker.toStdString(), KEY_WORD); }, HEARING_MS);
    thread.stop_recording();
    QVERIFY(thread.wait(10000));
    if (!heard) qWarning("%s", lines.describe().c_str());
    QVERIFY(heard);
    // Nothing the one stream played was taken for the other speaker.
    QVERIFY(!lines.has_final(speaker == "user" ? "other" : "user", KEY_WORD));
}

int main(int argc, char** argv) {
    if (quillora::audio::is_transcriber_child(argc, argv)) return quillora::audio::run_transcriber_child(argc, argv);
    QCoreApplication app(argc, argv);
    TestLiveTranscription test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_live_transcription.moc"
