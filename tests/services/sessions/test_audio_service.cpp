#include "services/sessions/audio_service.h"

#include "core/error.h"
#include "core/failure_hook.h"
#include "models/identifiers.h"
#include "support/scripted_audio.h"
#include "support/temp_database.h"

#include <QTest>

#include <algorithm>
#include <thread>

using quillora::AudioService;
using quillora::AudioThread;
using quillora::Session;
using quillora::SpeakerType;
using quillora::TranscriptEntry;
using quillora::testing::ScriptedCapture;
using quillora::testing::ScriptedLog;
using quillora::testing::ScriptedTranscriber;

namespace {

struct Seen {
    TranscriptEntry entry;
    bool is_final;
};

struct Options {
    bool system_capture_fails = false;
    bool mic_capture_cannot_be_made = false;
    std::optional<std::string> mic_final_on_stop;
};

// A service on a real database whose audio threads run on scripted parts.
struct Rig {
    quillora::testing::TempDatabase database;
    std::shared_ptr<ScriptedLog> log = std::make_shared<ScriptedLog>();
    Options options;
    ScriptedTranscriber* mic = nullptr;
    ScriptedTranscriber* system = nullptr;
    std::vector<std::optional<std::string>> devices;
    std::vector<Seen> seen;
    std::unique_ptr<AudioService> service;
    std::vector<std::string> failures;
    quillora::FailureHandler previous_handler;

    explicit Rig(Options given = {}) : options(std::move(given)) {
        previous_handler = quillora::set_failure_handler(
            [this](std::exception_ptr failure) { failures.push_back(quillora::describe_failure(failure)); });
        AudioThread::Parts parts{
            .make_mic_capture =
                [this](const std::optional<std::string>& device) {
                    if (options.mic_capture_cannot_be_made) throw quillora::Error("no microphone framework");
                    devices.push_back(device);
                    return std::unique_ptr<quillora::audio::AudioCaptureSource>(
                        std::make_unique<ScriptedCapture>(log, "mic"));
                },
            .make_system_capture =
                [this](const std::optional<std::string>& device) {
                    devices.push_back(device);
                    return std::unique_ptr<quillora::audio::AudioCaptureSource>(
                        std::make_unique<ScriptedCapture>(log, "system", options.system_capture_fails));
                },
            .make_transcriber =
                [this] {
                    auto transcriber = std::make_unique<ScriptedTranscriber>(log, "mic");
                    transcriber->final_on_stop = options.mic_final_on_stop;
                    mic = transcriber.get();
                    return std::unique_ptr<quillora::audio::Transcriber>(std::move(transcriber));
                },
            .make_subprocess_transcriber =
                [this] {
                    auto transcriber = std::make_unique<ScriptedTranscriber>(log, "system");
                    system = transcriber.get();
                    return std::unique_ptr<quillora::audio::Transcriber>(std::move(transcriber));
                },
        };
        service = std::make_unique<AudioService>(database.db(), std::move(parts));
    }
    ~Rig() {
        service.reset();
        quillora::set_failure_handler(previous_handler);
    }

    AudioService::TranscriptCallback callback() {
        return [this](const TranscriptEntry& entry, bool is_final) { seen.push_back({entry, is_final}); };
    }

    std::shared_ptr<Session> start(const std::string& name = "Interview") {
        auto session = std::make_shared<Session>(Session{.name = name});
        service->start_session(session, callback());
        // The recognisers start 100 ms after the captures.
        if (!QTest::qWaitFor([&] { return mic && mic->running() && system && system->running(); }, 3000)) {
            qWarning("the recognisers did not start");
        }
        return session;
    }

    // Reports a line and lets the main thread handle it.
    void say(ScriptedTranscriber* who, const std::string& text, double confidence, bool is_final) {
        const std::size_t before = seen.size();
        QVERIFY(who->report(text, confidence, is_final));
        QVERIFY(QTest::qWaitFor([&] { return seen.size() > before; }, 3000));
    }

    std::vector<TranscriptEntry> stored(const std::string& session_id) {
        return quillora::database::TranscriptEntryRepository(database.db()).get_by_session(session_id);
    }
};

}  // namespace

class TestAudioService : public QObject {
    Q_OBJECT

private slots:
    void a_session_is_stored_live_and_recorded_with_the_settings_devices();
    void final_lines_are_stored_as_they_arrive_and_partials_wait();
    void an_empty_final_line_is_stored_too();
    void pending_lines_are_stored_trimmed_at_stop_in_first_seen_order();
    void a_final_line_clears_only_its_own_speakers_pending_line();
    void blank_pending_lines_are_not_stored();
    void stop_ends_the_session_and_returns_it_as_stored();
    void stop_without_a_recording_returns_none_and_stores_nothing();
    void a_second_start_stops_the_first_recording();
    void lines_emitted_before_the_thread_finished_are_handled_at_stop_data();
    void lines_emitted_before_the_thread_finished_are_handled_at_stop();
    void a_line_of_an_unknown_speaker_changes_nothing();
    void a_thread_that_ended_by_itself_is_not_recording_but_still_stops();
    void a_start_that_fails_after_storing_ends_the_session();
    void check_permissions_reports_exactly_three_keys();
    void request_permissions_calls_back_once_after_the_third_answer();
};

void TestAudioService::a_session_is_stored_live_and_recorded_with_the_settings_devices() {
    Rig rig;
    quillora::database::UserSettingsRepository settings_repo(rig.database.db());
    quillora::UserSettings settings = settings_repo.get();
    settings.default_input_device = "quillora_mic";
    settings.default_output_device = std::nullopt;
    settings_repo.update(settings);
    const auto session = rig.start();
    QVERIFY(rig.service->is_recording());
    QCOMPARE(rig.service->get_current_session(), session);
    QVERIFY(session->is_live);
    QVERIFY(!session->audio_input_device);
    const auto stored = quillora::database::SessionRepository(rig.database.db()).get(session->id);
    QVERIFY(stored && stored->is_live && stored->name == "Interview");
    QCOMPARE(rig.devices, (std::vector<std::optional<std::string>>{"quillora_mic", std::nullopt}));
}

void TestAudioService::final_lines_are_stored_as_they_arrive_and_partials_wait() {
    Rig rig;
    const auto session = rig.start();
    rig.say(rig.mic, "hello", 0.5, false);
    rig.say(rig.mic, "hello there ", 0.5, false);
    QVERIFY(rig.stored(session->id).empty());
    QCOMPARE(rig.seen.size(), std::size_t{2});
    QVERIFY(!rig.seen[0].is_final && !rig.seen[1].is_final);
    QVERIFY(rig.seen[0].entry.id != rig.seen[1].entry.id);
    QCOMPARE(rig.seen[1].entry.text, std::string("hello there "));
    rig.say(rig.system, "how are you", 0.8, true);
    const auto stored = rig.stored(session->id);
    QCOMPARE(stored.size(), std::size_t{1});
    QCOMPARE(stored[0].speaker, SpeakerType::OTHER);
    QCOMPARE(stored[0].text, std::string("how are you"));
    QCOMPARE(stored[0].confidence, 0.8);
    QCOMPARE(stored[0], rig.seen[2].entry);
    QVERIFY(rig.seen[2].is_final);
}

void TestAudioService::an_empty_final_line_is_stored_too() {
    Rig rig;
    const auto session = rig.start();
    rig.say(rig.mic, "", 0.9, true);
    const auto stored = rig.stored(session->id);
    QCOMPARE(stored.size(), std::size_t{1});
    QCOMPARE(stored[0].text, std::string(""));
    QVERIFY(rig.seen[0].is_final);
}

void TestAudioService::pending_lines_are_stored_trimmed_at_stop_in_first_seen_order() {
    Rig rig;
    const auto session = rig.start();
    rig.say(rig.system, "they said", 0.4, false);
    rig.say(rig.mic, "i think ", 0.3, false);
    rig.say(rig.system, " they said so ", 0.4, false);
    const auto before_stop = quillora::now();
    rig.service->stop_session();
    const auto stored = rig.stored(session->id);
    QCOMPARE(stored.size(), std::size_t{2});
    QCOMPARE(stored[0].speaker, SpeakerType::OTHER);
    QCOMPARE(stored[0].text, std::string("they said so"));
    QCOMPARE(stored[1].speaker, SpeakerType::USER);
    QCOMPARE(stored[1].text, std::string("i think"));
    for (const TranscriptEntry& entry : stored) {
        QCOMPARE(entry.confidence, 0.5);
        QVERIFY(entry.timestamp >= before_stop);
    }
}

void TestAudioService::a_final_line_clears_only_its_own_speakers_pending_line() {
    Rig rig;
    const auto session = rig.start();
    rig.say(rig.mic, "partial words", 0.3, false);
    rig.say(rig.mic, "final words", 0.7, true);
    rig.say(rig.system, "still talking", 0.3, false);
    rig.say(rig.mic, "next", 0.3, false);
    rig.say(rig.system, "done", 0.9, true);
    rig.service->stop_session();
    const auto stored = rig.stored(session->id);
    QCOMPARE(stored.size(), std::size_t{3});
    QCOMPARE(stored[0].text, std::string("final words"));
    QCOMPARE(stored[0].confidence, 0.7);
    QCOMPARE(stored[1].text, std::string("done"));
    QCOMPARE(stored[2].text, std::string("next"));
    QCOMPARE(stored[2].speaker, SpeakerType::USER);
}

void TestAudioService::blank_pending_lines_are_not_stored() {
    Rig rig;
    const auto session = rig.start();
    rig.say(rig.mic, " \t ", 0.3, false);
    rig.say(rig.system, "", 0.3, false);
    rig.service->stop_session();
    QVERIFY(rig.stored(session->id).empty());
}

void TestAudioService::stop_ends_the_session_and_returns_it_as_stored() {
    Rig rig;
    const auto session = rig.start();
    const std::optional<Session> ended = rig.service->stop_session();
    QVERIFY(ended);
    QCOMPARE(ended->id, session->id);
    QVERIFY(!ended->is_live);
    QVERIFY(ended->ended_at);
    // The caller's record keeps what it held.
    QVERIFY(session->is_live);
    QVERIFY(!session->ended_at);
    QVERIFY(!rig.service->get_current_session());
    QVERIFY(!rig.service->is_recording());
}

void TestAudioService::stop_without_a_recording_returns_none_and_stores_nothing() {
    Rig rig;
    QVERIFY(!rig.service->stop_session());
    const auto session = rig.start();
    QVERIFY(rig.service->stop_session());
    QVERIFY(!rig.service->stop_session());
    QVERIFY(!rig.service->is_recording());
}

void TestAudioService::a_second_start_stops_the_first_recording() {
    Rig rig;
    const auto first = rig.start("First");
    rig.say(rig.mic, "left over ", 0.3, false);
    const auto second = rig.start("Second");
    quillora::database::SessionRepository sessions(rig.database.db());
    QVERIFY(!sessions.get(first->id)->is_live);
    QVERIFY(sessions.get(second->id)->is_live);
    const auto first_lines = rig.stored(first->id);
    QCOMPARE(first_lines.size(), std::size_t{1});
    QCOMPARE(first_lines[0].text, std::string("left over"));
    rig.say(rig.mic, "new line", 0.9, true);
    QCOMPARE(rig.stored(second->id).size(), std::size_t{1});
    QCOMPARE(rig.seen.back().entry.session_id, second->id);
    QCOMPARE(rig.stored(first->id).size(), std::size_t{1});
    rig.service->stop_session();
}

void TestAudioService::lines_emitted_before_the_thread_finished_are_handled_at_stop_data() {
    QTest::addColumn<QString>("handled_partial");
    QTest::addColumn<QString>("queued_text");
    QTest::addColumn<bool>("queued_final");
    QTest::addColumn<QString>("final_on_stop");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("a final line still queued")
        << "spoken as it"
        << "queued before the stop" << true << ""
        << QStringList{"other|queued before the stop|0.9", "user|spoken as it|0.5"};
    QTest::newRow("a final line given as the recogniser stops")
        << "spoken as it"
        << "" << false << "spoken as it stopped" << QStringList{"user|spoken as it stopped|0.9"};
    QTest::newRow("a partial line still queued")
        << ""
        << " still queued " << false << "" << QStringList{"other|still queued|0.5"};
    QTest::newRow("the other party's only line") << ""
                                                 << "goodbye" << true << "" << QStringList{"other|goodbye|0.9"};
}

void TestAudioService::lines_emitted_before_the_thread_finished_are_handled_at_stop() {
    QFETCH(QString, handled_partial);
    QFETCH(QString, queued_text);
    QFETCH(bool, queued_final);
    QFETCH(QString, final_on_stop);
    QFETCH(QStringList, expected);
    Options options;
    if (!final_on_stop.isEmpty()) options.mic_final_on_stop = final_on_stop.toStdString();
    Rig rig(options);
    const auto session = rig.start();
    if (!handled_partial.isEmpty()) rig.say(rig.mic, handled_partial.toStdString(), 0.3, false);
    // Reported on a recogniser thread, so still queued for the main thread when the stop begins.
    if (!queued_text.isEmpty()) {
        std::thread([&] { QVERIFY(rig.system->report(queued_text.toStdString(), 0.9, queued_final)); }).join();
    }
    rig.service->stop_session();
    QStringList stored;
    for (const TranscriptEntry& entry : rig.stored(session->id)) {
        stored << QString("%1|%2|%3")
                      .arg(QString::fromStdString(std::string(quillora::to_text(entry.speaker))),
                           QString::fromStdString(entry.text), QString::number(entry.confidence));
    }
    QCOMPARE(stored, expected);
    // Every final line stored also reached the caller, as final.
    const auto finals = std::count_if(rig.seen.begin(), rig.seen.end(), [](const Seen& seen) { return seen.is_final; });
    QCOMPARE(finals, std::ptrdiff_t((queued_final ? 1 : 0) + (final_on_stop.isEmpty() ? 0 : 1)));
    // Nothing reaches the next session.
    const std::size_t seen_before = rig.seen.size();
    const auto next = rig.start();
    QTest::qWait(100);
    QVERIFY(rig.stored(next->id).empty());
    QCOMPARE(rig.seen.size(), seen_before);
    rig.service->stop_session();
}

void TestAudioService::a_line_of_an_unknown_speaker_changes_nothing() {
    Rig rig;
    auto session = std::make_shared<Session>();
    AudioThread* thread = rig.service->start_session(session, rig.callback());
    emit thread->transcript_update("nobody", "who is this", 0.9, true);
    emit thread->transcript_update("nobody", "who is this", 0.9, false);
    QTest::qWait(50);
    rig.service->stop_session();
    QVERIFY(rig.seen.empty());
    QVERIFY(rig.stored(session->id).empty());
    QCOMPARE(rig.failures.size(), std::size_t{2});
}

void TestAudioService::a_thread_that_ended_by_itself_is_not_recording_but_still_stops() {
    Rig rig({.system_capture_fails = true});
    auto session = std::make_shared<Session>();
    AudioThread* thread = rig.service->start_session(session, rig.callback());
    QVERIFY(thread->wait(3000));
    QVERIFY(!rig.service->is_recording());
    QCOMPARE(rig.service->get_current_session(), session);
    const auto ended = rig.service->stop_session();
    QVERIFY(ended && !ended->is_live);
}

void TestAudioService::a_start_that_fails_after_storing_ends_the_session() {
    Rig rig({.mic_capture_cannot_be_made = true});
    auto session = std::make_shared<Session>();
    QVERIFY_THROWS_EXCEPTION(quillora::Error, rig.service->start_session(session, rig.callback()));
    const auto stored = quillora::database::SessionRepository(rig.database.db()).get(session->id);
    QVERIFY(stored);
    QVERIFY(!stored->is_live);
    QVERIFY(stored->ended_at);
    QVERIFY(!rig.service->get_current_session());
    QVERIFY(!rig.service->is_recording());
    QVERIFY(!rig.service->stop_session());
}

void TestAudioService::check_permissions_reports_exactly_three_keys() {
    Rig rig;
    const auto permissions = rig.service->check_permissions();
    QCOMPARE(permissions,
             (std::map<std::string, bool>{{"microphone", true}, {"speech_recognition", true}, {"system_audio", true}}));
}

namespace {

// A source whose answer the test gives later, from a thread of its choice.
class LateAnswer : public ScriptedTranscriber {
public:
    using ScriptedTranscriber::ScriptedTranscriber;
    void request_permission(quillora::audio::PermissionCallback callback) override { pending = std::move(callback); }
    quillora::audio::PermissionCallback pending;
};

}  // namespace

void TestAudioService::request_permissions_calls_back_once_after_the_third_answer() {
    quillora::testing::TempDatabase database;
    auto log = std::make_shared<ScriptedLog>();
    LateAnswer* speech = nullptr;
    AudioThread::Parts parts = AudioThread::Parts::system();
    parts.make_mic_capture = [&](const std::optional<std::string>&) {
        return std::unique_ptr<quillora::audio::AudioCaptureSource>(std::make_unique<ScriptedCapture>(log, "mic"));
    };
    parts.make_system_capture = parts.make_mic_capture;
    parts.make_transcriber = [&] {
        auto transcriber = std::make_unique<LateAnswer>(log, "speech");
        speech = transcriber.get();
        return std::unique_ptr<quillora::audio::Transcriber>(std::move(transcriber));
    };
    AudioService service(database.db(), parts);
    std::vector<std::map<std::string, bool>> answers;
    service.request_permissions(
        [&](const std::map<std::string, bool>& permissions) { answers.push_back(permissions); });
    QVERIFY(answers.empty());
    std::thread([&] { speech->pending(false); }).join();
    QCOMPARE(answers, (std::vector<std::map<std::string, bool>>{
                          {{"microphone", true}, {"speech_recognition", false}, {"system_audio", true}}}));
    speech->pending(true);
    QCOMPARE(answers.size(), std::size_t{1});
}

QTEST_GUILESS_MAIN(TestAudioService)
#include "test_audio_service.moc"
