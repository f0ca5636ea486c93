#include "audio/transcription/child_channel.h"
#include "audio/transcription/subprocess_transcriber.h"
#include "support/scripted_audio.h"

#include <QCoreApplication>
#include <QTest>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

extern char** environ;

using namespace std::chrono_literals;
using quillora::audio::SubprocessTranscriber;
using quillora::testing::bytes_of;
namespace channel = quillora::audio::child_channel;
using Clock = std::chrono::steady_clock;

using quillora::testing::Result;
using quillora::testing::Results;

namespace {

// How the child of this test program behaves, chosen by the parent through
// the environment it inherits: "echo" answers every buffer through a scripted
// speech layer, "hang" blocks on the first buffer, "exit" ends at once,
// "fds" reports its open descriptors and ends.
constexpr char CHILD_SCRIPT[] = "QUILLORA_TEST_CHILD";

void feed(SubprocessTranscriber& transcriber, const std::vector<float>& samples) {
    const auto bytes = bytes_of(samples);
    transcriber.feed_audio(quillora::audio::AudioData(bytes.data(), bytes.size()));
}

// Whether the child has ended; it stays unreaped for its parent to reap.
bool has_ended(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// How often the calling thread has given up the processor to wait: for a
// lock, a write, a sleep. Unlike the time a call takes, a busy machine does
// not change it, since being preempted counts apart.
long voluntary_waits() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

bool is_reaped(pid_t pid) {
    errno = 0;
    return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD && ::kill(pid, 0) < 0 && errno == ESRCH;
}

class ChildScript {
public:
    explicit ChildScript(const char* script) { qputenv(CHILD_SCRIPT, script); }
    ~ChildScript() { qunsetenv(CHILD_SCRIPT); }
};

// A child recogniser started by the test itself, which holds the parent's
// ends of both channels.
struct ManualChild {
    pid_t pid = -1;
    int audio = -1;
    int results = -1;

    explicit ManualChild(const std::vector<std::string>& args, bool give_channels = true) {
        int audio_pair[2];
        int result_pair[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, audio_pair);
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, result_pair);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (give_channels) {
            posix_spawn_file_actions_adddup2(&actions, audio_pair[1], 3);
            posix_spawn_file_actions_adddup2(&actions, result_pair[1], 4);
        } else {
            // Descriptors 3 and 4 exist but are plain files.
            posix_spawn_file_actions_addopen(&actions, 3, "/dev/null", O_RDONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 4, "/dev/null", O_RDONLY, 0);
        }
        std::vector<std::string> all{"quillora"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& arg : all) argv.push_back(arg.data());
        argv.push_back(nullptr);
        ::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(audio_pair[1]);
        ::close(result_pair[1]);
        audio = audio_pair[0];
        results = result_pair[0];
    }
    ~ManualChild() {
        if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (audio >= 0) ::close(audio);
        if (results >= 0) ::close(results);
    }
    void close_audio() {
        ::close(audio);
        audio = -1;
    }
    // The exit status, or none when the child is still running after `limit`.
    std::optional<int> exit_status(std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }
};

}  // namespace

class TestSubprocessTranscriber : public QObject {
    Q_OBJECT

private slots:
    void results_arrive_in_order_and_the_end_marker_ends_the_child_quickly();
    void an_empty_buffer_is_audio_like_any_other();
    void a_second_start_while_running_does_nothing();
    void feed_and_stop_outside_a_run_do_nothing();
    void a_new_start_after_stop_gets_a_new_child();
    void a_hanging_child_is_killed_at_about_two_seconds_and_reaped();
    void a_child_that_stopped_reading_never_blocks_feeding_nor_grows_the_queue();
    void a_dead_child_makes_feeding_instant_and_stop_quick();
    void the_child_holds_only_its_channels_and_standard_error();
    void the_child_exits_when_its_parents_channel_closes();
    void child_mode_refuses_a_bad_command_line_data();
    void child_mode_refuses_a_bad_command_line();
    void a_malformed_frame_ends_the_child_data();
    void a_malformed_frame_ends_the_child();
    void result_frames_are_checked_before_they_are_trusted_data();
    void result_frames_are_checked_before_they_are_trusted();
};

void TestSubprocessTranscriber::results_arrive_in_order_and_the_end_marker_ends_the_child_quickly() {
    ChildScript script("echo");
    SubprocessTranscriber transcriber;
    Results results;
    transcriber.start(results.callback());
    const pid_t pid = *transcriber.child_pid();
    for (std::size_t n = 1; n <= 40; ++n) feed(transcriber, std::vector<float>(n, 0.5F));
    feed(transcriber, {1.0F, 0.0F});
    QVERIFY(results.wait_for(41));
    const auto all = results.copy();
    for (std::size_t n = 1; n <= 40; ++n) QCOMPARE(all[n - 1], (Result{std::to_string(n) + " samples", 1.0, false}));
    QCOMPARE(all[40], (Result{"2 samples", 1.0, true}));
    const auto before = Clock::now();
    transcriber.stop();
    QVERIFY(Clock::now() - before < 1000ms);
    QVERIFY(is_reaped(pid));
    QVERIFY(!transcriber.child_pid());
}

void TestSubprocessTranscriber::an_empty_buffer_is_audio_like_any_other() {
    ChildScript script("echo");
    SubprocessTranscriber transcriber;
    Results results;
    transcriber.start(results.callback());
    feed(transcriber, {});
    QVERIFY(results.wait_for(1));
    QCOMPARE(results.copy()[0].text, std::string("0 samples"));
    QVERIFY(::kill(*transcriber.child_pid(), 0) == 0);
    transcriber.stop();
}

void TestSubprocessTranscriber::a_second_start_while_running_does_nothing() {
    ChildScript script("echo");
    SubprocessTranscriber transcriber;
    Results first;
    Results second;
    transcriber.start(first.callback());
    const pid_t pid = *transcriber.child_pid();
    transcriber.start(second.callback());
    QCOMPARE(*transcriber.child_pid(), pid);
    feed(transcriber, {0.5F});
    QVERIFY(first.wait_for(1));
    QVERIFY(second.copy().empty());
    transcriber.stop();
}

void TestSubprocessTranscriber::feed_and_stop_outside_a_run_do_nothing() {
    ChildScript script("echo");
    SubprocessTranscriber transcriber;
    transcriber.stop();
    feed(transcriber, {0.5F});
    QCOMPARE(transcriber.queued_audio_bytes(), std::size_t{0});
    QVERIFY(!transcriber.child_pid());
    Results results;
    transcriber.start(results.callback());
    transcriber.stop();
    transcriber.stop();
    feed(transcriber, {0.5F});
    QCOMPARE(transcriber.queued_audio_bytes(), std::size_t{0});
    QTest::qWait(200);
    QVERIFY(results.copy().empty());
}

void TestSubprocessTranscriber::a_new_start_after_stop_gets_a_new_child() {
    ChildScript script("echo");
    SubprocessTranscriber transcriber;
    Results first;
    transcriber.start(first.callback());
    const pid_t first_pid = *transcriber.child_pid();
    transcriber.stop();
    Results second;
    transcriber.start(second.callback());
    QVERIFY(*transcriber.child_pid() != first_pid);
    feed(transcriber, {0.5F});
    QVERIFY(second.wait_for(1));
    QVERIFY(first.copy().empty());
    transcriber.stop();
}

void TestSubprocessTranscriber::a_hanging_child_is_killed_at_about_two_seconds_and_reaped() {
    ChildScript script("hang");
    SubprocessTranscriber transcriber;
    Results results;
    transcriber.start(results.callback());
    const pid_t pid = *transcriber.child_pid();
    feed(transcriber, {0.5F});
    QTest::qWait(300);
    const auto before = Clock::now();
    transcriber.stop();
    const auto took = Clock::now() - before;
    QVERIFY2(took >= 1900ms && took < 3000ms,
             std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()).c_str());
    QVERIFY(is_reaped(pid));
}

void TestSubprocessTranscriber::a_child_that_stopped_reading_never_blocks_feeding_nor_grows_the_queue() {
    ChildScript script("hang");
    SubprocessTranscriber transcriber;
    Results results;
    transcriber.start(results.callback());
    const std::vector<float> buffer(1024, 0.25F);
    const auto before = Clock::now();
    // 400 MB offered: far beyond what the channel and the queue hold.
    for (int i = 0; i < 100000; ++i) feed(transcriber, buffer);
    QVERIFY(Clock::now() - before < 5000ms);
    QVERIFY(transcriber.queued_audio_bytes() <= SubprocessTranscriber::MAX_QUEUED_AUDIO_BYTES);
    QVERIFY(transcriber.queued_audio_bytes() > 0);
    transcriber.stop();
}

void TestSubprocessTranscriber::a_dead_child_makes_feeding_instant_and_stop_quick() {
    ChildScript script("exit");
    SubprocessTranscriber transcriber;
    Results results;
    transcriber.start(results.callback());
    const pid_t pid = *transcriber.child_pid();
    QTRY_VERIFY_WITH_TIMEOUT(has_ended(pid), 10000);
    const std::vector<float> buffer(1024, 0.25F);
    // The writer finds the child gone with the first buffer and gives the
    // queue up; the second is dropped, or cleared with the queue. An empty
    // queue after both means the writer has ended.
    feed(transcriber, buffer);
    feed(transcriber, buffer);
    QTRY_COMPARE_WITH_TIMEOUT(transcriber.queued_audio_bytes(), std::size_t{0}, 10000);
    // From then on feeding never waits for anything: not a lock, not the
    // channel, not the child.
    const long waits_before = voluntary_waits();
    for (int i = 0; i < 20000; ++i) feed(transcriber, buffer);
    QCOMPARE(voluntary_waits() - waits_before, 0L);
    QCOMPARE(transcriber.queued_audio_bytes(), std::size_t{0});
    // Reaped at once: a stop that waited for the child would take STOP_WAIT.
    const auto before = Clock::now();
    transcriber.stop();
    QVERIFY(Clock::now() - before < SubprocessTranscriber::STOP_WAIT);
    QVERIFY(is_reaped(pid));
    QVERIFY(results.copy().empty());
}

void TestSubprocessTranscriber::the_child_holds_only_its_channels_and_standard_error() {
    ChildScript script("fds");
    // A descriptor the parent leaves open for inheritance.
    const int stray = ::open("/dev/null", O_RDONLY);
    QVERIFY(stray > 4);
    SubprocessTranscriber transcriber;
    Results results;
    transcriber.start(results.callback());
    QVERIFY(results.wait_for(1));
    transcriber.stop();
    ::close(stray);
    QCOMPARE(results.copy()[0].text, std::string("0 1 2 3 4"));
}

void TestSubprocessTranscriber::the_child_exits_when_its_parents_channel_closes() {
    ChildScript script("echo");
    ManualChild child({quillora::audio::TRANSCRIBER_CHILD_MODE, "3", "4"});
    const auto frame = channel::encode_frame(channel::TAG_AUDIO, bytes_of({0.5F}));
    QVERIFY(channel::write_all(child.audio, frame));
    channel::FrameReader reader(child.results, false);
    channel::Frame result;
    QCOMPARE(reader.next(result, 5000ms), channel::FrameReader::Status::Frame);
    QVERIFY(!child.exit_status(200ms));
    child.close_audio();
    QCOMPARE(child.exit_status(2000ms), std::optional<int>(0));
}

void TestSubprocessTranscriber::child_mode_refuses_a_bad_command_line_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("give_channels");
    QTest::newRow("no descriptors") << QStringList{} << true;
    QTest::newRow("one descriptor") << QStringList{"3"} << true;
    QTest::newRow("not a number") << QStringList{"three", "4"} << true;
    QTest::newRow("a sign") << QStringList{"+3", "4"} << true;
    QTest::newRow("standard output") << QStringList{"1", "4"} << true;
    QTest::newRow("the same descriptor twice") << QStringList{"3", "3"} << true;
    QTest::newRow("a descriptor that is not open") << QStringList{"3", "99"} << true;
    QTest::newRow("descriptors that are not sockets") << QStringList{"3", "4"} << false;
    QTest::newRow("a third argument") << QStringList{"3", "4", "5"} << true;
    QTest::newRow("a huge number") << QStringList{"3", "99999999999999999999"} << true;
}

void TestSubprocessTranscriber::child_mode_refuses_a_bad_command_line() {
    QFETCH(QStringList, args);
    QFETCH(bool, give_channels);
    ChildScript script("echo");
    std::vector<std::string> argv{quillora::audio::TRANSCRIBER_CHILD_MODE};
    for (const QString& arg : args) argv.push_back(arg.toStdString());
    ManualChild child(argv, give_channels);
    QCOMPARE(child.exit_status(5000ms), std::optional<int>(2));
}

void TestSubprocessTranscriber::a_malformed_frame_ends_the_child_data() {
    QTest::addColumn<QByteArray>("bytes");
    auto frame = [](std::uint8_t tag, std::uint32_t length, std::size_t body) {
        QByteArray bytes;
        bytes.append(static_cast<char>(tag));
        for (int shift = 0; shift < 32; shift += 8) bytes.append(static_cast<char>((length >> shift) & 0xff));
        bytes.append(QByteArray(static_cast<int>(body), '\0'));
        return bytes;
    };
    QTest::newRow("unknown tag") << frame('X', 4, 4);
    QTest::newRow("a result on the audio channel") << frame('R', 9, 9);
    QTest::newRow("audio over its cap") << frame('A', channel::MAX_AUDIO_ITEM_BYTES + 4, 0);
    QTest::newRow("audio of partial samples") << frame('A', 6, 6);
    QTest::newRow("an end marker with a body") << frame('E', 4, 4);
}

void TestSubprocessTranscriber::a_malformed_frame_ends_the_child() {
    QFETCH(QByteArray, bytes);
    ChildScript script("echo");
    ManualChild child({quillora::audio::TRANSCRIBER_CHILD_MODE, "3", "4"});
    QVERIFY(channel::write_all(child.audio, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                      static_cast<std::size_t>(bytes.size()))));
    QCOMPARE(child.exit_status(3000ms), std::optional<int>(0));
}

void TestSubprocessTranscriber::result_frames_are_checked_before_they_are_trusted_data() {
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<bool>("valid");
    auto payload = [](std::uint8_t flag, double confidence, const QByteArray& text) {
        QByteArray bytes;
        bytes.append(static_cast<char>(flag));
        bytes.append(reinterpret_cast<const char*>(&confidence), sizeof(double));
        bytes.append(text);
        return bytes;
    };
    QTest::newRow("well formed") << payload(1, 0.5, "hello") << true;
    QTest::newRow("empty text") << payload(0, 0.5, "") << true;
    QTest::newRow("final flag neither 0 nor 1") << payload(2, 0.5, "x") << false;
    QTest::newRow("confidence not a number") << payload(0, std::nan(""), "x") << false;
    QTest::newRow("text not UTF-8") << payload(0, 0.5, "\xff\xfe") << false;
    QTest::newRow("too short") << QByteArray("\x01\x02", 2) << false;
    QTest::newRow("text over its cap") << payload(0, 0.5, QByteArray(channel::MAX_RESULT_TEXT_BYTES + 1, 'a')) << false;
}

void TestSubprocessTranscriber::result_frames_are_checked_before_they_are_trusted() {
    QFETCH(QByteArray, payload);
    QFETCH(bool, valid);
    const auto decoded = channel::decode_result(
        std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), static_cast<std::size_t>(payload.size())));
    QCOMPARE(decoded.has_value(), valid);
}

namespace {

// The child of the "fds" script: reports its open descriptors and ends.
int report_descriptors(int result_fd) {
    std::string list;
    DIR* dir = ::opendir("/proc/self/fd");
    std::vector<int> fds;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != ::dirfd(dir)) fds.push_back(fd);
    }
    ::closedir(dir);
    std::sort(fds.begin(), fds.end());
    for (const int fd : fds) list += (list.empty() ? "" : " ") + std::to_string(fd);
    return channel::write_all(result_fd, channel::encode_result({list, 1.0, true})) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (quillora::audio::is_transcriber_child(argc, argv)) {
        const QByteArray script = qgetenv(CHILD_SCRIPT);
        if (script == "exit") return 0;
        if (script == "fds") return report_descriptors(4);
        std::optional<quillora::testing::ScopedSpeech> speech;
        if (script == "echo" || script == "hang") {
            speech.emplace();
            (*speech)->append_hangs = script == "hang";
        }
        return quillora::audio::run_transcriber_child(argc, argv);
    }
    QCoreApplication app(argc, argv);
    TestSubprocessTranscriber test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_subprocess_transcriber.moc"
