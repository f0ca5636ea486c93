#include "audio/transcription/apple_speech.h"

#include "core/error.h"
#include "support/pulse_audio.h"
#include "support/scripted_audio.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <fstream>
#include <iterator>

using quillora::audio::AppleSpeechTranscriber;
using quillora::platform::SpeechAuthorizationStatus;
using quillora::platform::SpeechRecognitionResult;
using quillora::testing::bytes_of;
using quillora::testing::ScopedSpeech;

using quillora::testing::Result;
using quillora::testing::Results;

namespace {

void feed(AppleSpeechTranscriber& transcriber, const std::vector<float>& samples) {
    const auto bytes = bytes_of(samples);
    transcriber.feed_audio(quillora::audio::AudioData(bytes.data(), bytes.size()));
}

// Speech as 48000 Hz mono float samples, made with espeak-ng and sox.
std::vector<float> speech_samples(const QTemporaryDir& dir, const std::string& words) {
    const auto wav = quillora::testing::make_speech_wav(dir.path().toStdString(), words);
    const QString raw = dir.filePath("speech.raw");
    QProcess sox;
    sox.start("sox", {QString::fromStdString(wav.string()), "-r", "48000", "-c", "1", "-e", "floating-point", "-b",
                      "32", "-t", "raw", raw});
    if (!sox.waitForFinished(30000) || sox.exitCode() != 0) throw std::runtime_error("sox failed");
    std::ifstream file(raw.toStdString(), std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

}  // namespace

Q_DECLARE_METATYPE(SpeechAuthorizationStatus)

class TestAppleSpeech : public QObject {
    Q_OBJECT

private slots:
    void start_asks_for_partial_results_on_the_device();
    void a_second_start_while_running_changes_nothing();
    void without_a_usable_recogniser_start_returns_and_stays_idle_data();
    void without_a_usable_recogniser_start_returns_and_stays_idle();
    void a_chunk_becomes_one_buffer_of_its_samples();
    void a_chunk_of_partial_samples_fails_and_recognition_goes_on();
    void a_chunk_without_a_platform_buffer_is_dropped();
    void results_are_passed_on_as_the_platform_reports_them_data();
    void results_are_passed_on_as_the_platform_reports_them();
    void an_error_is_dropped_and_recognition_goes_on();
    void stop_ends_the_audio_before_cancelling_and_silences_later_results();
    void permission_is_granted_only_when_authorised_data();
    void permission_is_granted_only_when_authorised();
    void availability_needs_a_recogniser_for_the_language();
    void pocketsphinx_recognises_spoken_words_with_partials_and_a_final_line();
};

void TestAppleSpeech::start_asks_for_partial_results_on_the_device() {
    ScopedSpeech speech;
    AppleSpeechTranscriber transcriber;
    Results results;
    transcriber.start(results.callback());
    std::lock_guard lock(speech->lock);
    QCOMPARE(speech->calls, (std::vector<std::string>{"partial results on", "on device on", "task"}));
}

void TestAppleSpeech::a_second_start_while_running_changes_nothing() {
    ScopedSpeech speech;
    AppleSpeechTranscriber transcriber;
    Results first;
    Results second;
    transcriber.start(first.callback());
    transcriber.start(second.callback());
    QCOMPARE(speech->tasks_made, 1);
    feed(transcriber, {0.5F, 0.5F, 0.5F});
    QCOMPARE(first.copy(), (std::vector<Result>{{"3 samples", 1.0, false}}));
    QVERIFY(second.copy().empty());
}

void TestAppleSpeech::without_a_usable_recogniser_start_returns_and_stays_idle_data() {
    QTest::addColumn<bool>("has_recognizer");
    QTest::addColumn<bool>("available");
    QTest::newRow("no recogniser for the language") << false << true;
    QTest::newRow("recogniser unavailable") << true << false;
}

void TestAppleSpeech::without_a_usable_recogniser_start_returns_and_stays_idle() {
    QFETCH(bool, has_recognizer);
    QFETCH(bool, available);
    ScopedSpeech speech;
    speech->has_recognizer = has_recognizer;
    speech->available = available;
    AppleSpeechTranscriber transcriber;
    Results results;
    transcriber.start(results.callback());
    feed(transcriber, {0.1F});
    transcriber.stop();
    {
        std::lock_guard lock(speech->lock);
        QVERIFY(speech->appended.empty());
        QCOMPARE(speech->tasks_made, 0);
        speech->has_recognizer = true;
        speech->available = true;
    }
    // A later start tries again.
    transcriber.start(results.callback());
    feed(transcriber, {0.1F});
    QCOMPARE(results.copy().size(), std::size_t{1});
}

void TestAppleSpeech::a_chunk_becomes_one_buffer_of_its_samples() {
    ScopedSpeech speech;
    AppleSpeechTranscriber transcriber;
    Results results;
    feed(transcriber, {0.1F});  // before start: dropped
    transcriber.start(results.callback());
    feed(transcriber, {0.5F, -0.25F});
    feed(transcriber, {});
    transcriber.stop();
    feed(transcriber, {0.1F});  // after stop: dropped
    std::lock_guard lock(speech->lock);
    QCOMPARE(speech->appended, (std::vector<std::vector<float>>{{0.5F, -0.25F}, {}}));
}

void TestAppleSpeech::a_chunk_of_partial_samples_fails_and_recognition_goes_on() {
    ScopedSpeech speech;
    AppleSpeechTranscriber transcriber;
    Results results;
    transcriber.start(results.callback());
    const std::vector<std::uint8_t> ten(10, 0);
    QVERIFY_THROWS_EXCEPTION(quillora::ValueError,
                             transcriber.feed_audio(quillora::audio::AudioData(ten.data(), ten.size())));
    feed(transcriber, {0.5F});
    std::lock_guard lock(speech->lock);
    QCOMPARE(speech->appended.size(), std::size_t{1});
}

void TestAppleSpeech::a_chunk_without_a_platform_buffer_is_dropped() {
    ScopedSpeech speech;
    speech->makes_buffers = false;
    AppleSpeechTranscriber transcriber;
    Results results;
    transcriber.start(results.callback());
    feed(transcriber, {0.5F});
    std::lock_guard lock(speech->lock);
    QVERIFY(speech->appended.empty());
}

void TestAppleSpeech::results_are_passed_on_as_the_platform_reports_them_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QList<double>>("segments");
    QTest::addColumn<bool>("is_final");
    QTest::addColumn<bool>("passed");
    QTest::addColumn<double>("confidence");
    QTest::newRow("mean of two segments") << "two words" << QList<double>{0.5, 1.0} << false << true << 0.75;
    QTest::newRow("no segments") << "word" << QList<double>{} << true << true << 0.0;
    QTest::newRow("empty partial") << "" << QList<double>{0.9} << false << false << 0.0;
    QTest::newRow("empty final") << "" << QList<double>{0.9} << true << false << 0.0;
    QTest::newRow("text untouched") << " Spaced,  text " << QList<double>{0.25} << true << true << 0.25;
}

void TestAppleSpeech::results_are_passed_on_as_the_platform_reports_them() {
    QFETCH(QString, text);
    QFETCH(QList<double>, segments);
    QFETCH(bool, is_final);
    QFETCH(bool, passed);
    QFETCH(double, confidence);
    ScopedSpeech speech;
    speech->echo = false;
    AppleSpeechTranscriber transcriber;
    Results results;
    transcriber.start(results.callback());
    SpeechRecognitionResult result;
    result.best_transcription.formatted_string = text.toStdString();
    for (const double value : segments) result.best_transcription.segments.push_back({"w", value});
    result.is_final = is_final;
    speech->handler(result, std::nullopt);
    if (passed) {
        QCOMPARE(results.copy(), (std::vector<Result>{{text.toStdString(), confidence, is_final}}));
    } else {
        QVERIFY(results.copy().empty());
    }
}

void TestAppleSpeech::an_error_is_dropped_and_recognition_goes_on() {
    ScopedSpeech speech;
    AppleSpeechTranscriber transcriber;
    Results results;
    transcriber.start(results.callback());
    speech->handler(std::nullopt, quillora::platform::SpeechError{"recognition failed"});
    speech->handler(std::nullopt, std::nullopt);
    QVERIFY(results.copy().empty());
    feed(transcriber, {0.5F});
    QCOMPARE(results.copy().size(), std::size_t{1});
}

void TestAppleSpeech::stop_ends_the_audio_before_cancelling_and_silences_later_results() {
    ScopedSpeech speech;
    AppleSpeechTranscriber transcriber;
    Results results;
    transcriber.start(results.callback());
    transcriber.stop();
    transcriber.stop();
    {
        std::lock_guard lock(speech->lock);
        QCOMPARE(speech->calls,
                 (std::vector<std::string>{"partial results on", "on device on", "task", "end audio", "cancel"}));
    }
    SpeechRecognitionResult late{{"late", {}}, true};
    speech->handler(late, std::nullopt);
    QVERIFY(results.copy().empty());
}

void TestAppleSpeech::permission_is_granted_only_when_authorised_data() {
    QTest::addColumn<SpeechAuthorizationStatus>("status");
    QTest::addColumn<bool>("granted");
    QTest::newRow("authorised") << SpeechAuthorizationStatus::Authorized << true;
    QTest::newRow("denied") << SpeechAuthorizationStatus::Denied << false;
    QTest::newRow("restricted") << SpeechAuthorizationStatus::Restricted << false;
    QTest::newRow("not determined") << SpeechAuthorizationStatus::NotDetermined << false;
}

void TestAppleSpeech::permission_is_granted_only_when_authorised() {
    QFETCH(SpeechAuthorizationStatus, status);
    QFETCH(bool, granted);
    ScopedSpeech speech;
    speech->authorization = status;
    AppleSpeechTranscriber transcriber;
    std::vector<bool> answers;
    transcriber.request_permission([&](bool answer) { answers.push_back(answer); });
    QCOMPARE(answers, std::vector<bool>{granted});
}

void TestAppleSpeech::availability_needs_a_recogniser_for_the_language() {
    ScopedSpeech speech;
    AppleSpeechTranscriber transcriber;
    QVERIFY(transcriber.is_available());
    speech->has_recognizer = false;
    QVERIFY(!transcriber.is_available());
    {
        std::lock_guard lock(speech->lock);
        QCOMPARE(speech->tasks_made, 0);
    }
}

void TestAppleSpeech::pocketsphinx_recognises_spoken_words_with_partials_and_a_final_line() {
    QTemporaryDir dir;
    const std::vector<float> speech = speech_samples(dir, "good morning everybody");
    AppleSpeechTranscriber transcriber;
    QVERIFY(transcriber.is_available());
    Results results;
    transcriber.start(results.callback());
    const std::vector<float> pause(48000, 0.0F);
    // Spoken twice: the decoder's first utterance also settles its levels.
    for (const std::vector<float>* part : {&speech, &pause, &speech, &pause, &pause}) {
        for (std::size_t at = 0; at < part->size(); at += 4096) {
            feed(transcriber,
                 std::vector<float>(part->begin() + at, part->begin() + std::min(part->size(), at + 4096)));
        }
    }
    // Decoding it takes a few seconds of processor time, which stretch to
    // much longer on a loaded machine; the limit only ends a failed test.
    const bool heard = QTest::qWaitFor(
        [&] {
            for (const Result& result : results.copy()) {
                if (result.is_final && result.text.find("everybody") != std::string::npos) return true;
            }
            return false;
        },
        90000);
    transcriber.stop();
    std::string seen;
    for (const Result& result : results.copy())
        seen += (result.is_final ? "[final] " : "[partial] ") + result.text + "\n";
    QVERIFY2(heard, seen.c_str());
    const auto all = results.copy();
    QVERIFY(std::any_of(all.begin(), all.end(), [](const Result& result) { return !result.is_final; }));
    for (const Result& result : all) {
        QVERIFY(!result.text.empty());
        QVERIFY(result.confidence >= 0.0 && result.confidence <= 1.0);
    }
}

QTEST_GUILESS_MAIN(TestAppleSpeech)
#include "test_apple_speech.moc"
