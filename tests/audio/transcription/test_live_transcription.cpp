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

#include <thread>

using namespace std::chrono_literals;
using quillora::testing::play_into_sink;

namespace {

constexpr char WORDS[] = "good morning everybody";
constexpr char KEY_WORD[] = "everybody";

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
        for (const Line& line : all) text += line.speaker + (line.is_final ? " [final] " : " [partial] ") + line.text + "\n";
        return text;
    }
};

}  // namespace

class TestLiveTranscription : public QObject {
    Q_OBJECT

private Q_SLOTS:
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
    // decoder that has settled on the levels of the first.
    const auto once = quillora::testing::make_speech_wav(dir_.path().toStdString(), WORDS);
    speech_ = once.parent_path() / "twice.wav";
    QProcess sox;
    sox.start("sox", {QString::fromStdString(once.string()), QString::fromStdString(speech_.string()), "pad", "0", "1.5",
                      "repeat", "2"});
    QVERIFY(sox.waitForFinished(30000) && sox.exitCode() == 0);
}

void TestLiveTranscription::system_speech_through_the_child_recogniser_gives_a_line_with_its_key_word() {
    quillora::audio::LinuxSystemCapture capture;
    quillora::audio::SubprocessTranscriber transcriber;
    Lines lines;
    capture.on_audio = [&](quillora::audio::AudioData data, double) { transcriber.feed_audio(data); };
    transcriber.start([&](const std::string& text, double, bool is_final) { lines.add({"other", text, is_final}); });
    capture.start();
    std::this_thread::sleep_for(500ms);
    QVERIFY(play_into_sink(speech_, quillora::testing::kSpeakerSink));
    const bool heard = QTest::qWaitFor([&] { return lines.has_final("other", KEY_WORD); }, 20000);
    capture.stop();
    transcriber.stop();
    if (!heard) qWarning("%s", lines.describe().c_str());
    QVERIFY(heard);
}

void TestLiveTranscription::a_recorded_session_hears_each_speaker_on_the_device_data() {
    QTest::addColumn<QString>("sink");
    QTest::addColumn<QString>("speaker");
    QTest::newRow("microphone") << quillora::testing::kMicFeedSink << "user";
    QTest::newRow("system audio") << quillora::testing::kSpeakerSink << "other";
}

void TestLiveTranscription::a_recorded_session_hears_each_speaker_on_the_device() {
    QFETCH(QString, sink);
    QFETCH(QString, speaker);
    quillora::testing::TempHome home;
    // The system's own captures, with the on-device recognisers of macOS on
    // their Linux layer in place of the offline one.
    quillora::AudioThread::Parts parts = quillora::AudioThread::Parts::system();
    parts.make_transcriber = [] { return std::make_unique<quillora::audio::AppleSpeechTranscriber>(); };
    parts.make_subprocess_transcriber = [] { return std::make_unique<quillora::audio::SubprocessTranscriber>(); };
    quillora::AudioThread thread(quillora::generate_id(), std::nullopt, std::nullopt, std::move(parts));
    Lines lines;
    QObject::connect(&thread, &quillora::AudioThread::transcript_update, &thread,
                     [&](const QString& who, const QString& text, double, bool is_final) {
                         lines.add({who.toStdString(), text.toStdString(), is_final});
                     }, Qt::DirectConnection);
    thread.start();
    // The recognisers come up a moment after the captures; on a loaded
    // machine that can be after a first playing has ended, so it is played
    // again (at most three times) until it is heard.
    bool heard = false;
    for (int playing = 0; playing < 3 && !heard; ++playing) {
        std::this_thread::sleep_for(800ms);
        QVERIFY(play_into_sink(speech_, sink.toStdString()));
        heard = QTest::qWaitFor([&] { return lines.has_final(speaker.toStdString(), KEY_WORD); }, 20000);
    }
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
