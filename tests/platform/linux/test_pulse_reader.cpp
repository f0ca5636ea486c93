#include "core/failure_hook.h"
#include "platform/linux/pulse_reader.h"
#include "support/pulse_audio.h"

#include <QTemporaryDir>
#include <QTest>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <atomic>
#include <thread>

using namespace std::chrono_literals;
namespace pulse = quillora::platform::pulse;
using Clock = std::chrono::steady_clock;

namespace {

// A socket that accepts connections and never says a word, like a sound
// server that has hung.
class SilentServer {
public:
    explicit SilentServer(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(fd_, 8);
    }
    ~SilentServer() { ::close(fd_); }

private:
    int fd_ = -1;
};

// Points PULSE_SERVER elsewhere for the life of the object.
class ServerAt {
public:
    explicit ServerAt(const std::string& address) : previous_(qgetenv("PULSE_SERVER")) {
        qputenv("PULSE_SERVER", QByteArray::fromStdString(address));
    }
    ~ServerAt() { qputenv("PULSE_SERVER", previous_); }

private:
    QByteArray previous_;
};

struct Frames {
    std::mutex lock;
    std::vector<std::pair<std::uint64_t, std::size_t>> buffers;  // first frame, sample count
};

}  // namespace

class TestPulseReader : public QObject {
    Q_OBJECT

private slots:
    void frames_follow_each_other_without_gaps_data();
    void frames_follow_each_other_without_gaps();
    void a_hung_server_counts_as_unreachable_within_the_connect_time();
    void stop_during_a_hung_connect_returns_at_once();
    void start_reports_whether_the_stream_came_up();
    void a_throwing_handler_is_reported_and_the_stream_goes_on();
    void sources_are_listed_with_their_monitors_marked();
};

void TestPulseReader::frames_follow_each_other_without_gaps_data() {
    QTest::addColumn<int>("channels");
    QTest::newRow("mono") << 1;
    QTest::newRow("stereo") << 2;
}

void TestPulseReader::frames_follow_each_other_without_gaps() {
    QFETCH(int, channels);
    Frames frames;
    pulse::PulseReader reader({pulse::RecordTarget::Kind::SinkMonitor, std::nullopt},
                              {48000, static_cast<std::uint8_t>(channels)}, 1024,
                              [&](std::span<const float> samples, std::uint64_t first_frame) {
                                  std::lock_guard lock(frames.lock);
                                  frames.buffers.push_back({first_frame, samples.size()});
                              });
    reader.start();
    reader.start();
    // An idle null sink finishes its current long block before the monitor
    // follows the stream's short fragments, so the first buffer may take a while.
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
        {
            std::lock_guard lock(frames.lock);
            if (!frames.buffers.empty()) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(1000ms);
    reader.stop();
    std::lock_guard lock(frames.lock);
    QVERIFY2(frames.buffers.size() > 5, qPrintable(QString::number(frames.buffers.size())));
    std::uint64_t expected_first = 0;
    for (const auto& [first, count] : frames.buffers) {
        QCOMPARE(first, expected_first);
        QCOMPARE(count % static_cast<std::size_t>(channels), 0u);
        expected_first += count / static_cast<std::size_t>(channels);
    }
}

void TestPulseReader::a_hung_server_counts_as_unreachable_within_the_connect_time() {
    QTemporaryDir dir;
    const std::string socket = dir.path().toStdString() + "/native";
    SilentServer silent(socket);
    ServerAt server("unix:" + socket);
    const auto begin = Clock::now();
    QVERIFY(!pulse::server_reachable());
    const auto took = Clock::now() - begin;
    QVERIFY(took < pulse::CONNECT_TIMEOUT + 1s);
    QVERIFY(pulse::list_sources().empty());
}

void TestPulseReader::stop_during_a_hung_connect_returns_at_once() {
    QTemporaryDir dir;
    const std::string socket = dir.path().toStdString() + "/native";
    SilentServer silent(socket);
    ServerAt server("unix:" + socket);
    std::atomic<int> buffers{0};
    pulse::PulseReader reader({pulse::RecordTarget::Kind::Source, std::nullopt}, {48000, 1}, 4096,
                              [&](std::span<const float>, std::uint64_t) { ++buffers; });
    reader.start();
    std::this_thread::sleep_for(200ms);
    const auto stopping = Clock::now();
    reader.stop();
    QVERIFY(Clock::now() - stopping < 500ms);
    QCOMPARE(buffers.load(), 0);
}

void TestPulseReader::start_reports_whether_the_stream_came_up() {
    std::atomic<int> answers{0};
    std::atomic<bool> started{false};
    const auto note = [&](bool up) {
        started = up;
        ++answers;
    };
    {
        pulse::PulseReader reader(
            {pulse::RecordTarget::Kind::Source, std::string(quillora::testing::MIC_SOURCE)}, {48000, 1}, 4096,
            [](std::span<const float>, std::uint64_t) {}, note);
        reader.start();
        QTRY_COMPARE_WITH_TIMEOUT(answers.load(), 1, 5000);
        QVERIFY(started);
    }
    {
        pulse::PulseReader reader(
            {pulse::RecordTarget::Kind::SinkMonitor, std::string("quillora_no_such_sink")}, {48000, 1}, 4096,
            [](std::span<const float>, std::uint64_t) {}, note);
        reader.start();
        QTRY_COMPARE_WITH_TIMEOUT(answers.load(), 2, 5000);
        QVERIFY(!started);
    }
}

void TestPulseReader::a_throwing_handler_is_reported_and_the_stream_goes_on() {
    std::atomic<int> reported{0};
    auto previous = quillora::set_failure_handler([&](std::exception_ptr) { ++reported; });
    std::atomic<int> calls{0};
    pulse::PulseReader reader({pulse::RecordTarget::Kind::Source, std::nullopt}, {48000, 1}, 1024,
                              [&](std::span<const float>, std::uint64_t) {
                                  ++calls;
                                  throw std::runtime_error("disk full");
                              });
    reader.start();
    QTRY_VERIFY_WITH_TIMEOUT(calls >= 3, 5000);
    reader.stop();
    quillora::set_failure_handler(previous);
    QCOMPARE(reported.load(), calls.load());
}

void TestPulseReader::sources_are_listed_with_their_monitors_marked() {
    std::map<std::string, bool> monitors;
    for (const pulse::SourceInfo& source : pulse::list_sources()) monitors[source.name] = source.is_monitor;
    QCOMPARE(monitors.size(), 3u);
    QVERIFY(monitors.at("quillora_speakers.monitor"));
    QVERIFY(monitors.at("quillora_mic_feed.monitor"));
    QVERIFY(!monitors.at(quillora::testing::MIC_SOURCE));
}

QTEST_GUILESS_MAIN(TestPulseReader)
#include "test_pulse_reader.moc"
