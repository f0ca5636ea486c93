#include "services/sessions/whisper_service.h"

#include "audio/capture/storage.h"
#include "core/json.h"
#include "models/identifiers.h"
#include "services/database/session_repository.h"
#include "services/database/transcript_entry_repository.h"
#include "support/http_test_server.h"
#include "support/pulse_audio.h"
#include "support/temp_database.h"
#include "support/test_files.h"
#include "support/whisper_fixtures.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/resource.h>

#include <cmath>
#include <cstring>
#include <set>
#include <thread>

using quillora::make_timestamp;
using quillora::OPENAI_API_KEY;
using quillora::RecordingPosition;
using quillora::SessionTranscription;
using quillora::SpeakerType;
using quillora::Timestamp;
using quillora::TranscriptEntry;
using quillora::TranscriptionError;
using quillora::WhisperTranscriptionService;
using quillora::testing::HttpTestServer;
using quillora::testing::OwnKeychain;
using quillora::testing::pcm_of;
using quillora::testing::ramp;
using quillora::testing::RecordedRequest;
using quillora::testing::Recordings;
using quillora::testing::samples_of;
using quillora::testing::ScriptedResponse;
using quillora::testing::seconds_of_frames;
using quillora::testing::transcription_answer;
using quillora::testing::TranscriptionUpload;
using quillora::testing::WHISPER_API_KEY;
using quillora::testing::WHISPER_PATH;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const Timestamp START = make_timestamp(2025, 3, 5, 14, 0, 0);

// One entry as a readable line: speaker, offset from START, text.
QString line_of(const TranscriptEntry& entry) {
    const auto offset = std::chrono::duration_cast<std::chrono::microseconds>(entry.timestamp - START).count();
    return QStringLiteral("%1 %2 |%3| %4")
        .arg(entry.speaker == SpeakerType::USER ? "You" : "Other")
        .arg(static_cast<double>(offset) / 1e6, 0, 'f', 6)
        .arg(QString::fromStdString(entry.text))
        .arg(entry.confidence);
}

QStringList lines_of(const std::vector<TranscriptEntry>& entries) {
    QStringList lines;
    for (const TranscriptEntry& entry : entries) lines << line_of(entry);
    return lines;
}

// A service on a loopback server, the real keychain holding its key.
struct Rig {
    OwnKeychain keychain;
    HttpTestServer server;
    WhisperTranscriptionService service;

    explicit Rig(std::size_t chunk_bytes = WhisperTranscriptionService::MAX_CHUNK_BYTES)
        : service(keychain, server.url("/v1"), chunk_bytes) {
        keychain.set(OPENAI_API_KEY, WHISPER_API_KEY);
    }

    void answer(const std::string& body, int status = 200) {
        server.add(ScriptedResponse{.status = status, .path = WHISPER_PATH}.send(body));
    }

    SessionTranscription transcribe(const Recordings& recordings) {
        return service.transcribe_session(recordings.session_id, recordings.mic_path(), recordings.system_path(),
                                          START);
    }

    std::vector<TranscriptionUpload> uploads() const {
        std::vector<TranscriptionUpload> all;
        for (const RecordedRequest& request : server.requests()) all.push_back(TranscriptionUpload::of(request));
        return all;
    }
};

}  // namespace

class TestWhisperService : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY2(qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"),
                 "run through scripts/test, which starts the Secret Service");
    }

    void build_wav_writes_the_canonical_header_then_the_samples() {
        const std::string pcm("\x01\x02\xff\x7f", 4);
        const std::string expected = std::string("RIFF") + std::string("\x28\x00\x00\x00", 4) + "WAVE" + "fmt " +
                                     std::string("\x10\x00\x00\x00", 4) + std::string("\x01\x00\x01\x00", 4) +
                                     std::string("\x80\x3e\x00\x00", 4) + std::string("\x00\x7d\x00\x00", 4) +
                                     std::string("\x02\x00\x10\x00", 4) + "data" + std::string("\x04\x00\x00\x00", 4) +
                                     pcm;
        QCOMPARE(WhisperTranscriptionService::_build_wav(pcm), expected);

        const std::string empty = WhisperTranscriptionService::_build_wav({});
        QCOMPARE(empty.size(), std::size_t{44});
        QCOMPARE(empty.substr(4, 4), std::string("\x24\x00\x00\x00", 4));
        QCOMPARE(empty.substr(40, 4), std::string("\x00\x00\x00\x00", 4));
    }

    void chunks_are_whole_pieces_of_the_upload_size_data() {
        QTest::addColumn<qulonglong>("chunk_bytes");
        QTest::addColumn<qulonglong>("audio_bytes");
        QTest::addColumn<QList<qulonglong>>("sizes");
        constexpr qulonglong max = WhisperTranscriptionService::MAX_CHUNK_BYTES;
        QTest::newRow("nothing") << max << 0ull << QList<qulonglong>{};
        QTest::newRow("one sample") << max << 2ull << QList<qulonglong>{2};
        QTest::newRow("exactly the limit") << max << max << QList<qulonglong>{max};
        QTest::newRow("one sample more") << max << max + 2 << QList<qulonglong>{max, 2};
        QTest::newRow("small pieces") << 6ull << 14ull << QList<qulonglong>{6, 6, 2};
    }

    void chunks_are_whole_pieces_of_the_upload_size() {
        QFETCH(qulonglong, chunk_bytes);
        QFETCH(qulonglong, audio_bytes);
        QFETCH(QList<qulonglong>, sizes);
        OwnKeychain keychain;
        const WhisperTranscriptionService service(keychain, "http://127.0.0.1:9", chunk_bytes);
        std::string audio(audio_bytes, '\0');
        for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>(i * 7);

        const std::vector<std::string_view> chunks = service._chunk_audio(audio);
        QList<qulonglong> seen;
        std::string joined;
        for (const std::string_view chunk : chunks) {
            seen << chunk.size();
            joined += chunk;
        }
        QCOMPARE(seen, sizes);
        QVERIFY(joined == audio);
    }

    void a_chunk_size_of_no_whole_sample_is_refused() {
        OwnKeychain keychain;
        QVERIFY_THROWS_EXCEPTION(quillora::ValueError, WhisperTranscriptionService(keychain, "http://127.0.0.1:9", 3));
        QVERIFY_THROWS_EXCEPTION(quillora::ValueError, WhisperTranscriptionService(keychain, "http://127.0.0.1:9", 0));
    }

    void decimation_keeps_every_third_sample_from_the_first_data() {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("first");
        for (const int count : {0, 1, 2, 3, 4, 7, 3000}) {
            QTest::addRow("%d samples", count) << count << 0;
        }
        QTest::newRow("through the negative range") << 600 << -32768;
        QTest::newRow("across the top") << 600 << 32500;
    }

    void decimation_keeps_every_third_sample_from_the_first() {
        QFETCH(int, count);
        QFETCH(int, first);
        const std::vector<std::int16_t> samples = ramp(static_cast<std::size_t>(count), first);
        std::vector<std::int16_t> expected;
        for (std::size_t i = 0; i < samples.size(); i += 3) expected.push_back(samples[i]);

        QCOMPARE(samples_of(WhisperTranscriptionService::decimate(pcm_of(samples))), expected);
        // A torn last byte is no sample.
        QCOMPARE(samples_of(WhisperTranscriptionService::decimate(pcm_of(samples) + '\x55')), expected);
    }

    void the_upload_is_the_form_the_service_expects() {
        Rig rig;
        Recordings recordings(ramp(4800), {});
        rig.answer(transcription_answer({{0.5, " Hello there."}}));

        rig.transcribe(recordings);

        const std::vector<RecordedRequest> requests = rig.server.requests();
        QCOMPARE(requests.size(), std::size_t{1});  // a recording of only its header sends nothing
        const RecordedRequest& request = requests.front();
        QCOMPARE(request.method, std::string("POST"));
        QCOMPARE(request.target, std::string(WHISPER_PATH));
        QCOMPARE(request.header("Authorization"), std::optional<std::string>(std::string("Bearer ") + WHISPER_API_KEY));
        QVERIFY(request.header("Content-Type").value_or("").starts_with("multipart/form-data; boundary="));

        const TranscriptionUpload upload = TranscriptionUpload::of(request);
        QCOMPARE(upload.field_names, (QStringList{"model", "file", "response_format", "timestamp_granularities[]"}));
        QCOMPARE(upload.fields.value("model"), QString("whisper-1"));
        QCOMPARE(upload.fields.value("response_format"), QString("verbose_json"));
        QCOMPARE(upload.fields.value("timestamp_granularities[]"), QString("segment"));
        QCOMPARE(upload.file_name, QString("audio.wav"));
        QCOMPARE(upload.sample_count(), std::size_t{1600});
        QVERIFY(upload.wav ==
                WhisperTranscriptionService::_build_wav(WhisperTranscriptionService::decimate(pcm_of(ramp(4800)))));
        // The key travels in its header only.
        QVERIFY(request.body.find(WHISPER_API_KEY) == std::string::npos);
    }

    void a_base_address_ending_in_a_slash_reaches_the_same_endpoint() {
        OwnKeychain keychain;
        keychain.set(OPENAI_API_KEY, WHISPER_API_KEY);
        HttpTestServer server;
        server.add(ScriptedResponse{.path = WHISPER_PATH}.send(transcription_answer({{0.0, "ok"}})));
        WhisperTranscriptionService service(keychain, server.url("/v1/"));
        const Recordings recordings(ramp(300), {});

        service.transcribe_session(recordings.session_id, recordings.mic_path(), recordings.system_path(), START);

        QCOMPARE(server.requests().front().target, std::string(WHISPER_PATH));
    }

    void lines_come_back_in_time_order_with_their_speakers_data() {
        QTest::addColumn<QString>("mic_answer");
        QTest::addColumn<QString>("system_answer");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("interleaved") << QString::fromStdString(transcription_answer({{0.0, "a"}, {2.5, "c"}}))
                                     << QString::fromStdString(transcription_answer({{1.25, "b"}, {3.0, "d"}}))
                                     << QStringList{"You 0.000000 |a| 1", "Other 1.250000 |b| 1", "You 2.500000 |c| 1",
                                                    "Other 3.000000 |d| 1"};
        QTest::newRow("the microphone first at the same time")
            << QString::fromStdString(transcription_answer({{1.0, "mine"}, {1.0, "mine again"}}))
            << QString::fromStdString(transcription_answer({{1.0, "theirs"}}))
            << QStringList{"You 1.000000 |mine| 1", "You 1.000000 |mine again| 1", "Other 1.000000 |theirs| 1"};
        QTest::newRow("texts exactly as returned")
            << QString::fromStdString(transcription_answer({{0.0, ""}, {0.1, "  padded  "}}))
            << QString::fromStdString(transcription_answer({{0.2, "Grüße 👋"}}))
            << QStringList{"You 0.000000 || 1", "You 0.100000 |  padded  | 1", "Other 0.200000 |Grüße 👋| 1"};
        QTest::newRow("integer starts and extra fields")
            << QStringLiteral(R"({"text": "x", "language": "en", "segments": [{"id": 0, "start": 2, "end": 3, )"
                              R"("text": "two", "avg_logprob": -0.2}]})")
            << QStringLiteral(R"({"segments": []})") << QStringList{"You 2.000000 |two| 1"};
    }

    void lines_come_back_in_time_order_with_their_speakers() {
        QFETCH(QString, mic_answer);
        QFETCH(QString, system_answer);
        QFETCH(QStringList, lines);
        Rig rig;
        Recordings recordings(ramp(48000), ramp(48000));
        rig.answer(mic_answer.toStdString());
        rig.answer(system_answer.toStdString());

        const SessionTranscription heard = rig.transcribe(recordings);

        QCOMPARE(lines_of(heard.entries), lines);
        std::set<std::string> ids;
        for (const TranscriptEntry& entry : heard.entries) {
            QCOMPARE(entry.session_id, recordings.session_id);
            QVERIFY(quillora::is_uuid_text(entry.id));
            ids.insert(entry.id);
        }
        QCOMPARE(ids.size(), heard.entries.size());
    }

    void a_recording_spoken_at_48_khz_is_sent_as_every_third_sample() {
        QTemporaryDir scratch;
        const std::vector<std::int16_t> speech = speech_at_48_khz(scratch, "The quarterly numbers look good.");
        QVERIFY(speech.size() > 48000);
        Rig rig;
        Recordings recordings(speech, {});
        rig.answer(transcription_answer({{0.0, " The quarterly numbers look good."}}));

        const SessionTranscription heard = rig.transcribe(recordings);

        const std::vector<TranscriptionUpload> uploads = rig.uploads();
        QCOMPARE(uploads.size(), std::size_t{1});
        QCOMPARE(uploads[0].sample_count(), (speech.size() + 2) / 3);
        const std::vector<std::int16_t> sent = samples_of(uploads[0].wav.substr(44));
        for (std::size_t i = 0; i < sent.size(); ++i) {
            if (sent[i] != speech[3 * i]) QFAIL(qPrintable(QString("sample %1 differs").arg(i)));
        }
        // The speech is still there: plain decimation keeps its level.
        QVERIFY(rms(sent) > 0.5 * rms(speech));
        QCOMPARE(lines_of(heard.entries), QStringList{"You 0.000000 | The quarterly numbers look good.| 1"});
        QCOMPARE(
            heard.positions,
            (std::vector<RecordingPosition>{{recordings.session_id, "mic", static_cast<std::int64_t>(speech.size())}}));
    }

    void a_later_run_sends_only_from_twenty_seconds_before_the_committed_end() {
        Rig rig;
        Recordings recordings(ramp(seconds_of_frames(30)), ramp(seconds_of_frames(10)));
        rig.answer(transcription_answer({{0.0, "opening"}, {25.0, "near the end"}}));
        rig.answer(transcription_answer({{1.0, "hello"}}));
        const SessionTranscription first = rig.transcribe(recordings);
        QCOMPARE(lines_of(first.entries), (QStringList{"You 0.000000 |opening| 1", "Other 1.000000 |hello| 1",
                                                       "You 25.000000 |near the end| 1"}));
        QCOMPARE(rig.uploads()[0].sample_count(), std::size_t{30 * 16000});
        QCOMPARE(rig.uploads()[1].sample_count(), std::size_t{10 * 16000});
        rig.service.commit_positions(first);

        // The microphone grows by 20 seconds; the system audio stays as it was.
        recordings.append_mic(ramp(seconds_of_frames(20), 1000));
        rig.answer(transcription_answer({{5.0, "heard before"}, {18.0, "at the bound"}, {30.0, "new"}}));
        const SessionTranscription second = rig.transcribe(recordings);

        const std::vector<TranscriptionUpload> uploads = rig.uploads();
        QCOMPARE(uploads.size(), std::size_t{3});  // nothing new in the system audio, nothing sent
        QCOMPARE(uploads[2].sample_count(), std::size_t{40 * 16000});
        // From frame 480,000 (10 s) of the recording to its end.
        QVERIFY(uploads[2].wav == WhisperTranscriptionService::_build_wav(WhisperTranscriptionService::decimate(
                                      pcm_of(recordings.mic_samples()).substr(2 * seconds_of_frames(10)))));
        QCOMPARE(lines_of(second.entries), (QStringList{"You 28.000000 |at the bound| 1", "You 40.000000 |new| 1"}));
        QCOMPARE(second.positions,
                 (std::vector<RecordingPosition>{{recordings.session_id, "mic", seconds_of_frames(50)}}));
        rig.service.commit_positions(second);

        // Unchanged since: nothing is sent and nothing comes back.
        const SessionTranscription third = rig.transcribe(recordings);
        QCOMPARE(rig.server.requests().size(), std::size_t{3});
        QVERIFY(third.entries.empty());
        QVERIFY(third.positions.empty());
    }

    void positions_move_only_when_committed() {
        Rig rig;
        Recordings recordings(ramp(seconds_of_frames(30)), {});
        for (int run = 0; run < 2; ++run) rig.answer(transcription_answer({{1.0, "same words"}}));

        const SessionTranscription first = rig.transcribe(recordings);
        const SessionTranscription again = rig.transcribe(recordings);

        QCOMPARE(rig.uploads()[1].sample_count(), rig.uploads()[0].sample_count());
        QCOMPARE(lines_of(again.entries), lines_of(first.entries));
        QCOMPARE(again.positions, first.positions);
    }

    void the_second_of_two_uploads_is_offset_by_the_first() {
        // Ten seconds per upload instead of thirteen minutes keeps the test quick.
        Rig rig(10 * 16000 * 2);
        Recordings recordings(ramp(seconds_of_frames(25)), {});
        rig.answer(transcription_answer({{5.0, "first upload"}}));
        rig.answer(transcription_answer({{5.0, "second upload"}}));
        rig.answer(transcription_answer({{0.5, "third upload"}}));

        const SessionTranscription heard = rig.transcribe(recordings);

        const std::vector<TranscriptionUpload> uploads = rig.uploads();
        QCOMPARE(uploads.size(), std::size_t{3});
        QCOMPARE(uploads[0].sample_count(), std::size_t{160000});
        QCOMPARE(uploads[1].sample_count(), std::size_t{160000});
        QCOMPARE(uploads[2].sample_count(), std::size_t{80000});
        QCOMPARE(lines_of(heard.entries),
                 (QStringList{"You 5.000000 |first upload| 1", "You 15.000000 |second upload| 1",
                              "You 20.500000 |third upload| 1"}));
    }

    void a_torn_last_sample_is_left_out_not_refused() {
        Rig rig;
        Recordings recordings(ramp(30001), {});
        recordings.stop();
        recordings.tear_last_sample_of_mic();
        rig.answer(transcription_answer({{0.0, "whole"}}));

        const SessionTranscription heard = rig.transcribe(recordings);

        QCOMPARE(rig.uploads()[0].sample_count(), std::size_t{10001});
        QCOMPARE(heard.positions.front().last_frame, std::int64_t{30001});
        rig.service.commit_positions(heard);
        QVERIFY(rig.transcribe(recordings).entries.empty());
        QCOMPARE(rig.server.requests().size(), std::size_t{1});
    }

    void a_recording_of_only_its_header_sends_nothing_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("empty file") << QByteArray();
        QTest::newRow("shorter than a header") << QByteArray("RIFF", 4);
        QTest::newRow("header alone") << QByteArray(44, 'h');
        QTest::newRow("header and a torn byte") << QByteArray(45, 'h');
    }

    void a_recording_of_only_its_header_sends_nothing() {
        QFETCH(QByteArray, bytes);
        Rig rig;
        Recordings recordings({}, {});
        recordings.stop();
        quillora::testing::write_file(recordings.mic_path(), bytes.toStdString());

        const SessionTranscription heard = rig.transcribe(recordings);

        QVERIFY(heard.entries.empty());
        QVERIFY(heard.positions.empty());
        QVERIFY(rig.server.requests().empty());
    }

    void a_failed_run_moves_no_position_and_loses_nothing_data() {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("uploads_before_failing");
        QTest::newRow("missing microphone recording") << "missing mic"
                                                      << "cannot open the microphone recording" << 0;
        QTest::newRow("missing system recording") << "missing system"
                                                  << "cannot open the system-audio recording" << 1;
        QTest::newRow("HTTP 500") << "http 500"
                                  << "The transcription service answered HTTP 500: overloaded" << 1;
        QTest::newRow("no key") << "no key"
                                << "No OpenAI API key is stored" << 0;
        QTest::newRow("system audio fails after the microphone")
            << "system 503"
            << "The transcription service answered HTTP 503: no message" << 2;
        QTest::newRow("server gone") << "no server"
                                     << "The upload to the transcription service failed" << 0;
    }

    void a_failed_run_moves_no_position_and_loses_nothing() {
        QFETCH(QString, failure);
        QFETCH(QString, message);
        QFETCH(int, uploads_before_failing);
        auto rig = std::make_unique<Rig>();
        Recordings recordings(ramp(seconds_of_frames(2)), ramp(seconds_of_frames(1)));
        const std::string mic_lines = transcription_answer({{0.5, "mine"}});
        const std::string system_lines = transcription_answer({{0.25, "theirs"}});
        std::string base_url = rig->server.url("/v1");
        if (failure == "missing mic") recordings.remove_mic();
        if (failure == "missing system") recordings.remove_system();
        if (failure == "no key") rig->keychain.remove(OPENAI_API_KEY);
        if (failure == "http 500") rig->answer(R"({"error": {"message": "overloaded"}})", 500);
        if (failure == "system 503") {
            rig->answer(mic_lines);
            rig->answer("", 503);
        }
        if (failure == "missing system") rig->answer(mic_lines);
        if (failure == "no server") {
            // A port that nothing listens on.
            HttpTestServer gone;
            base_url = gone.url("/v1");
        }
        WhisperTranscriptionService service(rig->keychain, base_url);

        try {
            service.transcribe_session(recordings.session_id, recordings.mic_path(), recordings.system_path(), START);
            QFAIL("the run did not fail");
        } catch (const TranscriptionError& error) {
            QVERIFY2(QString(error.what()).contains(message), error.what());
            QVERIFY(!QString(error.what()).contains(WHISPER_API_KEY));
            QVERIFY(!QString(error.what()).contains("mine"));
        }
        QCOMPARE(rig->server.requests().size(), static_cast<std::size_t>(uploads_before_failing));

        // Mend what failed: the next run sends both recordings whole again and
        // brings every line back.
        recordings.restore();
        if (failure == "no key") rig->keychain.set(OPENAI_API_KEY, WHISPER_API_KEY);
        WhisperTranscriptionService& next = failure == "no server" ? rig->service : service;
        rig->answer(mic_lines);
        rig->answer(system_lines);
        const std::size_t before = rig->server.requests().size();
        const SessionTranscription heard =
            next.transcribe_session(recordings.session_id, recordings.mic_path(), recordings.system_path(), START);
        const std::vector<TranscriptionUpload> uploads = rig->uploads();
        QCOMPARE(uploads.size(), before + 2);
        QCOMPARE(uploads[before].sample_count(), std::size_t{2 * 16000});
        QCOMPARE(uploads[before + 1].sample_count(), std::size_t{16000});
        QCOMPARE(lines_of(heard.entries), (QStringList{"Other 0.250000 |theirs| 1", "You 0.500000 |mine| 1"}));
    }

    void a_malformed_answer_fails_the_run_with_a_clear_message_data() {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("message");
        QTest::newRow("not JSON") << "<html>oops</html>"
                                  << "The transcription service's answer is not JSON";
        QTest::newRow("a list") << "[]"
                                << "is not a JSON object";
        QTest::newRow("no segments") << R"({"text": "secret words"})"
                                     << "has no list of segments";
        QTest::newRow("segments null") << R"({"segments": null})"
                                       << "has no list of segments";
        QTest::newRow("segment not an object") << R"({"segments": ["x"]})"
                                               << "Segment 1 of the transcription service's answer is not an object";
        QTest::newRow("start missing") << R"({"segments": [{"text": "a"}]})"
                                       << "Segment 1 of the transcription service's answer has no start in seconds";
        QTest::newRow("start as text") << R"({"segments": [{"start": 0, "text": "a"}, {"start": "1.5", "text": "b"}]})"
                                       << "Segment 2 of the transcription service's answer has no start in seconds";
        QTest::newRow("start huge") << R"({"segments": [{"start": 1e300, "text": "a"}]})"
                                    << "starts at an impossible time";
        QTest::newRow("start huge integer") << R"({"segments": [{"start": 18446744073709551615, "text": "a"}]})"
                                            << "starts at an impossible time";
        QTest::newRow("start infinite") << R"({"segments": [{"start": Infinity, "text": "a"}]})"
                                        << "starts at an impossible time";
        QTest::newRow("start NaN") << R"({"segments": [{"start": NaN, "text": "a"}]})"
                                   << "starts at an impossible time";
        QTest::newRow("start negative") << R"({"segments": [{"start": -4, "text": "a"}]})"
                                        << "starts at an impossible time";
        QTest::newRow("text missing") << R"({"segments": [{"start": 1.0}]})"
                                      << "has no text";
        QTest::newRow("text a number") << R"({"segments": [{"start": 1.0, "text": 7}]})"
                                       << "has no text";
    }

    void a_malformed_answer_fails_the_run_with_a_clear_message() {
        QFETCH(QString, body);
        QFETCH(QString, message);
        Rig rig;
        Recordings recordings(ramp(3000), ramp(3000));
        rig.answer(body.toStdString());

        try {
            rig.transcribe(recordings);
            QFAIL("the run did not fail");
        } catch (const TranscriptionError& error) {
            QVERIFY2(QString(error.what()).contains(message), error.what());
            QVERIFY(!QString(error.what()).contains("secret words"));
        }
        // Nothing was committed, so the next run sends the same audio.
        rig.answer(transcription_answer({}));
        rig.answer(transcription_answer({}));
        rig.transcribe(recordings);
        QCOMPARE(rig.uploads()[1].sample_count(), std::size_t{1000});
    }

    // The answer is read into memory whole, so a server that keeps sending
    // fails the run at the HTTP helper's cap, holding no more than that.
    void an_answer_beyond_the_cap_fails_the_run_data() {
        QTest::addColumn<int>("status");
        QTest::newRow("an answer") << 200;
        QTest::newRow("an error's text") << 500;
    }
    void an_answer_beyond_the_cap_fails_the_run() {
        QFETCH(int, status);
        Rig rig;
        Recordings recordings(ramp(3000), ramp(3000));
        // 1.5 GiB, announced by nothing.
        rig.server.add(
            ScriptedResponse{.status = status, .framing = ScriptedResponse::Framing::close, .path = WHISPER_PATH}
                .send("{\"segments\": [{\"start\": 0.0, \"text\": \"")
                .send_repeated(std::string(64 * 1024, 'a'), 24576));
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        const long long peak_before = usage.ru_maxrss;
        try {
            rig.transcribe(recordings);
            QFAIL("the run did not fail");
        } catch (const TranscriptionError& error) {
            QVERIFY2(QString(error.what()).contains("larger than the limit of 16 MiB"), error.what());
        }
        getrusage(RUSAGE_SELF, &usage);
        QVERIFY2((usage.ru_maxrss - peak_before) * 1024 < 200LL * 1024 * 1024, "the run held what the server sent");
    }

    void a_session_id_that_is_no_uuid_reads_and_sends_nothing() {
        Rig rig;
        Recordings recordings(ramp(3000), ramp(3000));
        QVERIFY_THROWS_EXCEPTION(
            quillora::ValueError,
            rig.service.transcribe_session("../../etc", recordings.mic_path(), recordings.system_path(), START));
        QVERIFY(rig.server.requests().empty());
    }

    void only_a_session_with_a_creation_time_and_a_uuid_can_be_transcribed() {
        QVERIFY(quillora::can_transcribe(quillora::Session{}));
        QVERIFY(!quillora::can_transcribe(quillora::Session{.created_at = std::nullopt}));
        QVERIFY(!quillora::can_transcribe(quillora::Session{.id = "../elsewhere"}));
    }

    void a_commit_never_waits_for_a_running_upload() {
        Rig rig;
        Recordings recordings(ramp(3000), {});
        const Recordings other(ramp(3000), {});
        rig.server.add(
            ScriptedResponse{.path = WHISPER_PATH, .stall_head = true}.send(transcription_answer({{0.0, "late"}})));
        std::thread worker([&] {
            try {
                rig.transcribe(recordings);
            } catch (...) {}
        });
        const bool uploading = rig.server.wait_for_requests(1);

        const auto before = std::chrono::steady_clock::now();
        rig.service.commit_positions(SessionTranscription{.positions = {{other.session_id, "mic", 3000}}});
        const auto waited = std::chrono::steady_clock::now() - before;

        rig.server.release_stalls();
        worker.join();
        QVERIFY(uploading);
        QVERIFY(waited < 1s);
        // The committed position of the other session holds.
        QVERIFY(rig.service.transcribe_session(other.session_id, other.mic_path(), other.system_path(), START)
                    .entries.empty());
        QCOMPARE(rig.server.requests().size(), std::size_t{1});
    }

    void stored_lines_are_not_stored_twice() {
        quillora::testing::TempDatabase temp;
        quillora::database::TranscriptEntryRepository transcripts(temp.db());
        Rig rig;
        Recordings recordings(ramp(seconds_of_frames(5)), ramp(seconds_of_frames(5)));
        for (int run = 0; run < 2; ++run) {
            rig.answer(transcription_answer({{0.5, "same"}, {1.5, "words"}}));
            rig.answer(transcription_answer({{1.0, "again"}}));
        }

        // The first run's lines are stored but the program stops before the
        // positions are committed; the second run hears the same lines.
        for (int run = 0; run < 2; ++run) {
            const SessionTranscription heard = rig.transcribe(recordings);
            for (const TranscriptEntry& entry : heard.entries) transcripts.create_unless_stored(entry);
        }

        QCOMPARE(lines_of(transcripts.get_by_session(recordings.session_id)),
                 (QStringList{"You 0.500000 |same| 1", "Other 1.000000 |again| 1", "You 1.500000 |words| 1"}));
    }

private:
    static std::vector<std::int16_t> speech_at_48_khz(const QTemporaryDir& dir, const std::string& words) {
        const fs::path wav = quillora::testing::make_speech_wav(dir.path().toStdString(), words);
        const QString raw = dir.filePath("speech.raw");
        QProcess sox;
        sox.start("sox", {QString::fromStdString(wav.string()), "-r", "48000", "-c", "1", "-e", "signed-integer", "-b",
                          "16", "-L", "-t", "raw", raw});
        if (!sox.waitForFinished(30000) || sox.exitCode() != 0) return {};
        return samples_of(quillora::testing::read_file(raw.toStdString()));
    }

    static double rms(const std::vector<std::int16_t>& samples) {
        double sum = 0.0;
        for (const std::int16_t sample : samples) sum += static_cast<double>(sample) * sample;
        return samples.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(samples.size()));
    }
};

QTEST_GUILESS_MAIN(TestWhisperService)
#include "test_whisper_service.moc"
