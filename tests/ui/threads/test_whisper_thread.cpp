#include "ui/threads/whisper_thread.h"

#include "core/failure_hook.h"
#include "support/http_test_server.h"
#include "support/whisper_fixtures.h"

#include <QSignalSpy>
#include <QtTest>

#include <memory>
#include <thread>

using quillora::make_timestamp;
using quillora::OPENAI_API_KEY;
using quillora::SessionTranscription;
using quillora::Timestamp;
using quillora::WhisperTranscriptionService;
using quillora::WhisperTranscriptionThread;
using quillora::testing::HttpTestServer;
using quillora::testing::OwnKeychain;
using quillora::testing::ramp;
using quillora::testing::Recordings;
using quillora::testing::ScriptedResponse;
using quillora::testing::transcription_answer;
using quillora::testing::WHISPER_API_KEY;
using quillora::testing::WHISPER_PATH;

using namespace std::chrono_literals;

namespace {

const Timestamp START = make_timestamp(2025, 3, 5, 14, 0, 0);

// What one thread reported, in the order the main thread received it.
struct Reports : QObject {
    QStringList events;
    std::vector<SessionTranscription> transcriptions;

    explicit Reports(WhisperTranscriptionThread& thread, QStringList* shared = nullptr) {
        const QString who = QString::fromStdString(thread.session_id);
        auto note = [this, shared, who](const QString& event) {
            events << event;
            if (shared) shared->append(who + " " + event);
        };
        connect(&thread, &WhisperTranscriptionThread::status_changed, this,
                [note](const QString& text) { note("status " + text); });
        connect(&thread, &WhisperTranscriptionThread::transcript_ready, this,
                [this, note](const SessionTranscription& heard) {
                    transcriptions.push_back(heard);
                    note(QString("ready %1 lines").arg(heard.entries.size()));
                });
        connect(&thread, &WhisperTranscriptionThread::transcription_failed, this,
                [note](const QString& message) { note("failed " + message); });
        connect(&thread, &QThread::finished, this, [note] { note("finished"); });
    }
};

struct Rig {
    OwnKeychain keychain;
    HttpTestServer server;
    WhisperTranscriptionService service{keychain, server.url("/v1")};
    quillora::FailureHandler previous_handler;
    QStringList failures;

    Rig() {
        keychain.set(OPENAI_API_KEY, WHISPER_API_KEY);
        previous_handler = quillora::set_failure_handler([this](std::exception_ptr failure) {
            failures << QString::fromStdString(quillora::describe_failure(failure));
        });
    }
    ~Rig() { quillora::set_failure_handler(previous_handler); }

    std::unique_ptr<WhisperTranscriptionThread> thread_for(const Recordings& recordings) {
        return std::make_unique<WhisperTranscriptionThread>(service, recordings.session_id, recordings.mic_path(),
                                                            recordings.system_path(), START);
    }
};

bool run_to_end(WhisperTranscriptionThread& thread, const Reports& reports) {
    thread.start();
    return QTest::qWaitFor([&] { return reports.events.contains("finished"); }, 20000) && thread.wait(5000);
}

}  // namespace

class TestWhisperThread : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY2(qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"),
                 "run through scripts/test, which starts the Secret Service");
    }

    void the_constructor_keeps_its_values_and_starts_nothing() {
        Rig rig;
        const Recordings recordings(ramp(3000), {});
        const auto thread = rig.thread_for(recordings);
        QCOMPARE(&thread->whisper_service, &rig.service);
        QCOMPARE(thread->session_id, recordings.session_id);
        QCOMPARE(thread->mic_path, recordings.mic_path());
        QCOMPARE(thread->system_path, recordings.system_path());
        QVERIFY(thread->session_start_time == START);
        QVERIFY(!thread->isRunning());
        QVERIFY(rig.server.requests().empty());
    }

    void a_run_announces_itself_then_hands_over_what_it_heard() {
        Rig rig;
        const Recordings recordings(ramp(48000), ramp(48000));
        rig.server.add(ScriptedResponse{.path = WHISPER_PATH}.send(transcription_answer({{0.5, "mine"}})));
        rig.server.add(ScriptedResponse{.path = WHISPER_PATH}.send(transcription_answer({{0.25, "theirs"}})));
        const auto thread = rig.thread_for(recordings);
        Reports reports(*thread);

        QVERIFY(run_to_end(*thread, reports));

        QCOMPARE(reports.events, (QStringList{"status Transcribing audio...", "ready 2 lines", "finished"}));
        const SessionTranscription& heard = reports.transcriptions.front();
        QCOMPARE(heard.entries[0].text, std::string("theirs"));
        QCOMPARE(heard.entries[1].text, std::string("mine"));
        QCOMPARE(heard.positions.size(), std::size_t{2});
        QVERIFY(rig.failures.isEmpty());

        // The page stores the lines, then commits: the next run finds nothing new.
        rig.service.commit_positions(heard);
        const auto again = rig.thread_for(recordings);
        Reports second(*again);
        QVERIFY(run_to_end(*again, second));
        QCOMPARE(second.events, (QStringList{"status Transcribing audio...", "ready 0 lines", "finished"}));
        QVERIFY(second.transcriptions.front().entries.empty());
        QCOMPARE(rig.server.requests().size(), std::size_t{2});
    }

    void a_failed_run_says_why_and_hands_over_nothing_data() {
        QTest::addColumn<bool>("mic_missing");
        QTest::addColumn<QString>("reason");
        QTest::newRow("no microphone recording") << true << "cannot open the microphone recording";
        QTest::newRow("a refused upload") << false << "The transcription service answered HTTP 401: Incorrect API key";
    }

    void a_failed_run_says_why_and_hands_over_nothing() {
        QFETCH(bool, mic_missing);
        QFETCH(QString, reason);
        Rig rig;
        Recordings recordings(ramp(3000), ramp(3000));
        if (mic_missing) recordings.remove_mic();
        rig.server.add(ScriptedResponse{.status = 401, .path = WHISPER_PATH}.send(
            R"({"error": {"message": "Incorrect API key provided: sk-whisper-test-2f9c41"}})"));
        const auto thread = rig.thread_for(recordings);
        Reports reports(*thread);

        QVERIFY(run_to_end(*thread, reports));

        QCOMPARE(reports.events.size(), 3);
        QCOMPARE(reports.events[0], QString("status Transcribing audio..."));
        QVERIFY2(reports.events[1].startsWith("failed ") && reports.events[1].contains(reason),
                 qPrintable(reports.events[1]));
        QVERIFY(!reports.events[1].contains(WHISPER_API_KEY));
        QCOMPARE(reports.events[2], QString("finished"));
        QVERIFY(reports.transcriptions.empty());
        // A failed run is the user's to mend, not a fault of the program.
        QVERIFY(rig.failures.isEmpty());
    }

    void two_threads_on_one_service_take_turns() {
        Rig rig;
        const Recordings first(ramp(3000), {});
        const Recordings second(ramp(3000), {});
        rig.server.add(
            ScriptedResponse{.path = WHISPER_PATH, .stall_head = true}.send(transcription_answer({{0.0, "first"}})));
        rig.server.add(ScriptedResponse{.path = WHISPER_PATH}.send(transcription_answer({{0.0, "second"}})));
        QStringList order;
        const auto one = rig.thread_for(first);
        const auto two = rig.thread_for(second);
        Reports one_reports(*one, &order);
        Reports two_reports(*two, &order);

        one->start();
        QVERIFY(rig.server.wait_for_requests(1));
        two->start();
        QVERIFY(QTest::qWaitFor([&] { return two_reports.events.contains("status Transcribing audio..."); }, 5000));
        // The second call waits for the first: its upload has not gone out.
        QTest::qWait(300);
        QCOMPARE(rig.server.requests().size(), std::size_t{1});

        rig.server.release_stalls();
        QVERIFY(QTest::qWaitFor(
            [&] { return one_reports.events.contains("finished") && two_reports.events.contains("finished"); }, 20000));
        QVERIFY(one->wait(5000) && two->wait(5000));
        const QString a = QString::fromStdString(first.session_id);
        const QString b = QString::fromStdString(second.session_id);
        QVERIFY(order.indexOf(a + " ready 1 lines") < order.indexOf(b + " ready 1 lines"));
        QCOMPARE(one_reports.transcriptions.front().entries.front().text, std::string("first"));
        QCOMPARE(two_reports.transcriptions.front().entries.front().text, std::string("second"));
    }
};

QTEST_GUILESS_MAIN(TestWhisperThread)
#include "test_whisper_thread.moc"
