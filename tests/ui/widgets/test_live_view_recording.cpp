// The live page recording for real: the audio service on the private
// PulseAudio server, speech made with espeak-ng and played into its sinks,
// the on-device recognisers (PocketSphinx behind them), a question answered
// by a scripted model server, and the page as the user sees it under Xvfb.
#include "ui/widgets/live_view.h"

#include "audio/transcription/apple_speech.h"
#include "audio/transcription/subprocess_transcriber.h"
#include "core/worker_thread.h"
#include "menubar/popover_window.h"
#include "services/database/brain_repository.h"
#include "services/database/chat_feed_item_repository.h"
#include "services/database/question_repository.h"
#include "services/database/session_repository.h"
#include "services/database/transcript_entry_repository.h"
#include "services/database/user_settings_repository.h"
#include "services/secrets.h"
#include "services/sessions/audio_service.h"
#include "support/feed_inspection.h"
#include "support/pulse_audio.h"
#include "support/responses_stream.h"
#include "support/screenshots.h"
#include "support/test_app.h"
#include "ui/styles/styles.h"
#include "ui/widgets/chat_feed.h"
#include "ui/widgets/onboarding/setup_view.h"
#include "ui/widgets/popover_content.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace quillora;
using namespace std::chrono_literals;
namespace rs = quillora::testing::responses;
using testing::count_rows;
using testing::settle;
using testing::TestApp;

namespace {

constexpr char WORDS[] = "good morning everybody";
// The speech file says the words this many times, each ending in a final line.
constexpr int UTTERANCES = 3;
// How long the captures and recognisers may take to come up, and the
// recognisers to hear the played speech: a few seconds of processor time,
// much longer on a loaded machine. The limits only end a failed test.
constexpr auto START_LIMIT = 30s;
constexpr int HEARING_MS = 60000;

// The system's captures with the on-device recognisers in place of the
// offline one, whose model a test run does not have; each part watched by
// `ready`.
AudioThread::Parts on_device_parts(testing::ReadyToHear& ready) {
    const AudioThread::Parts system = AudioThread::Parts::system();
    return AudioThread::Parts{
        .make_mic_capture = [&ready,
                             system](const auto& device) { return ready.watch(system.make_mic_capture(device)); },
        .make_system_capture = [&ready,
                                system](const auto& device) { return ready.watch(system.make_system_capture(device)); },
        .make_transcriber = [&ready] { return ready.watch(std::make_unique<audio::AppleSpeechTranscriber>()); },
        .make_subprocess_transcriber =
            [&ready] { return ready.watch(std::make_unique<audio::SubprocessTranscriber>()); },
    };
}

}  // namespace

class TestLiveViewRecording : public QObject {
    Q_OBJECT

    QTemporaryDir speech_dir_;
    std::filesystem::path speech_;
    std::unique_ptr<testing::ReadyToHear> ready_;
    std::unique_ptr<TestApp> app_;
    LiveView* view_ = nullptr;

    MenuBarApp& app() { return app_->app(); }
    LiveView& view() { return *view_; }

    std::vector<ChatFeedItem> transcript_rows(const std::string& session_id) {
        std::vector<ChatFeedItem> rows;
        for (ChatFeedItem& row : database::ChatFeedItemRepository(*app().db).get_by_session(session_id)) {
            if (row.item_type == FeedItemType::TRANSCRIPT) rows.push_back(std::move(row));
        }
        return rows;
    }
    // How many final lines of that speaker were stored, and whether any was;
    // the recogniser does not always get every word of espeak's voice, so
    // any words will do.
    int lines_heard(const std::string& session_id, const std::string& speaker_word) {
        int count = 0;
        for (const ChatFeedItem& row : transcript_rows(session_id)) {
            if (row.content.starts_with(speaker_word + ": ") && row.content.size() > speaker_word.size() + 2) ++count;
        }
        return count;
    }
    bool heard(const std::string& session_id, const std::string& speaker_word) {
        return lines_heard(session_id, speaker_word) > 0;
    }
    QByteArray describe_rows(const std::string& session_id) {
        QByteArray text;
        for (const ChatFeedItem& row : transcript_rows(session_id))
            text += QByteArray::fromStdString(row.content) + "\n";
        return text;
    }

    void store_feedback_choice(bool choice) {
        database::UserSettingsRepository repository(*app().db);
        UserSettings settings = repository.get();
        settings.feedback_opt_in = choice;
        repository.update(settings);
    }

    // The live page as the user opens it: past the first run, in the panel
    // under the status item, on the test run's display.
    void open_view() {
        database::UserSettingsRepository repository(*app().db);
        UserSettings settings = repository.get();
        settings.onboarding_complete = true;
        repository.update(settings);
        emit app().content().findChild<SetupView*>()->setup_complete();
        view_ = app().content().findChild<LiveView*>();
        view_->refresh_brains();
        app_->status_items()->item()->click(platform::StatusEventType::LeftMouseUp);
        QVERIFY(QTest::qWaitForWindowExposed(&app().popover()));
        QVERIFY(view_->isVisible());
        settle();
    }

private slots:
    void initTestCase() {
        QVERIFY2(qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"),
                 "run through scripts/test, which starts the Secret Service and PulseAudio");
        secrets().set(OPENAI_API_KEY, "sk-live-recording-test");
        // Said three times with pauses between, so the later utterances reach
        // a recogniser that has settled on the levels of the first.
        const auto once = testing::make_speech_wav(speech_dir_.path().toStdString(), WORDS);
        speech_ = once.parent_path() / "three_times.wav";
        QProcess sox;
        sox.start("sox", {QString::fromStdString(once.string()), QString::fromStdString(speech_.string()), "pad", "0",
                          "1.5", "repeat", "2"});
        QVERIFY(sox.waitForFinished(30000) && sox.exitCode() == 0);
    }

    void init() {
        ready_ = std::make_unique<testing::ReadyToHear>();
        app_ = std::make_unique<TestApp>();
        app().audio_service = std::make_unique<AudioService>(*app().db, on_device_parts(*ready_));
        database::BrainRepository brains(*app().db);
        const Brain brain = brains.create(Brain{.name = "Sales call"});
        database::QuestionRepository questions(*app().db);
        questions.create(Question{.brain_id = brain.id, .text = "What did they just ask?", .position = 0});
        questions.create(Question{.brain_id = brain.id, .text = "Summarise the call so far", .position = 1});
        questions.create(
            Question{.brain_id = brain.id, .text = "Which objection should I answer first?", .position = 2});
    }

    void cleanup() {
        view_ = nullptr;
        while (!WorkerThread::stop_running_workers(MenuBarApp::QUIT_WAIT)) {}
        app_.reset();
        ready_.reset();
    }

    // Both speakers heard, their final lines stored as the session's rows and
    // shown in the feed and the listening bar; a question answered meanwhile;
    // the stop offers export and rating.
    void a_recording_stores_and_shows_what_each_speaker_said() {
        store_feedback_choice(true);
        open_view();
        QSignalSpy changes(&view(), &LiveView::recording_changed);
        view().record_button()->click();
        QVERIFY(view().is_recording());
        const std::string recorded = view().current_session()->id;
        QVERIFY2(ready_->wait(START_LIMIT), "the captures and recognisers did not come up");

        // Each speaker is heard out before the other speaks, so the newest
        // line is the other party's last one.
        QVERIFY(testing::play_into_sink(speech_, testing::MIC_FEED_SINK));
        QTRY_VERIFY2_WITH_TIMEOUT(lines_heard(recorded, "You") >= UTTERANCES, describe_rows(recorded).constData(),
                                  HEARING_MS);
        QVERIFY(!heard(recorded, "Other"));
        QVERIFY(testing::play_into_sink(speech_, testing::SPEAKER_SINK));
        QTRY_VERIFY2_WITH_TIMEOUT(lines_heard(recorded, "Other") >= UTTERANCES, describe_rows(recorded).constData(),
                                  HEARING_MS);
        settle();

        // Each stored row is one of the session's stored lines, by the same speaker.
        const std::vector<TranscriptEntry> lines =
            database::TranscriptEntryRepository(*app().db).get_by_session(recorded);
        const std::vector<ChatFeedItem> rows = transcript_rows(recorded);
        QVERIFY(!rows.empty());
        QCOMPARE(rows.size(), lines.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const std::string word = lines[i].speaker == SpeakerType::USER ? "You" : "Other";
            QCOMPARE(rows[i].content, word + ": " + lines[i].text);
            QCOMPARE(rows[i].position, std::int64_t(i));
        }
        QCOMPARE(count_rows<TranscriptItem>(*view().chat_feed()), static_cast<int>(rows.size()));
        // The bar shows the newest line, in the other party's colour.
        const QString newest = QString::fromStdString(lines.back().text);
        QCOMPARE(view().listening_text()->text(), newest.size() <= 60 ? newest : "..." + newest.right(57));
        QCOMPARE(view().listening_text()->styleSheet(), "color: " + ui::styles::TEXT_SECONDARY + ";");

        app_->model_server().add(
            rs::event_stream(rs::text_round({"They opened with a **greeting** to everybody.\n\n",
                                             "- Say good morning back\n- Then ask about their goals"})));
        QTest::mouseClick(view().question_rows()[0], Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(
            !database::ChatFeedItemRepository(*app().db).get_by_session(recorded).back().content.empty(), 15000);
        settle();
        QTest::qWait(100);
        const std::string request = app_->model_server().requests().at(0).body;
        QVERIFY(request.find("[Live Transcript]\\nYou: ") != std::string::npos);
        QVERIFY(request.find("\\nThem: ") != std::string::npos);
        testing::save_screenshot(app().popover(), QStringLiteral("recording"));

        view().stop_button()->click();
        QVERIFY(!view().is_recording());
        QVERIFY(database::SessionRepository(*app().db).get(recorded)->ended_at);
        QCOMPARE(count_rows<ExportItem>(*view().chat_feed()), 1);
        QCOMPARE(count_rows<FeedbackItem>(*view().chat_feed()), 1);
        QCOMPARE(changes.count(), 2);
        settle();
        testing::save_screenshot(app().popover(), QStringLiteral("stopped"));
    }

    // An audio thread that ended without the page stopping it: the icon is
    // told at once, and the page can still stop the recording and offer it.
    void a_recording_whose_audio_thread_ended_can_still_be_stopped_data() {
        QTest::addColumn<bool>("with_stop_button");
        QTest::newRow("stop button") << true;
        QTest::newRow("toggle, as the hot key does") << false;
    }
    void a_recording_whose_audio_thread_ended_can_still_be_stopped() {
        QFETCH(bool, with_stop_button);
        store_feedback_choice(true);
        open_view();
        QSignalSpy changes(&view(), &LiveView::recording_changed);
        view().record_button()->click();
        const std::string recorded = view().current_session()->id;
        QTRY_VERIFY(app().audio_service->is_recording());
        QVERIFY(WorkerThread::stop_running_workers(10s));
        QTRY_COMPARE(changes.count(), 2);
        QCOMPARE(changes.at(1).at(0).toBool(), false);
        QVERIFY(!app().audio_service->is_recording());
        QVERIFY(view().is_recording());
        QVERIFY(view().listening_bar()->isVisible());

        if (with_stop_button)
            view().stop_button()->click();
        else
            view()._toggle_recording();
        QVERIFY(!app().audio_service->get_current_session());
        QVERIFY(database::SessionRepository(*app().db).get(recorded)->ended_at);
        QVERIFY(view().current_session()->id != recorded);
        QVERIFY(view().record_button()->isVisible());
        QCOMPARE(count_rows<ExportItem>(*view().chat_feed()), 1);
        QCOMPARE(count_rows<FeedbackItem>(*view().chat_feed()), 1);
        QCOMPARE(changes.count(), 2);  // already announced
    }
};

int main(int argc, char** argv) {
    if (audio::is_transcriber_child(argc, argv)) return audio::run_transcriber_child(argc, argv);
    QApplication app(argc, argv);
    TestLiveViewRecording test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_live_view_recording.moc"
