#include "audio/transcription/subprocess_transcriber.h"

#include "audio/transcription/apple_speech.h"
#include "audio/transcription/child_channel.h"
#include "core/error.h"
#include "core/failure_hook.h"
#include "platform/speech.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

namespace quillora::audio {

namespace channel = child_channel;
using namespace std::chrono_literals;

namespace {

// The descriptor numbers the child gets its two channels under.
constexpr int CHILD_AUDIO_FD = 3;
constexpr int CHILD_RESULT_FD = 4;
constexpr int HIGHEST_CHILD_FD = 1023;

struct SocketPair {
    int parent = -1;
    int child = -1;
};

SocketPair make_channel() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        throw Error(std::string("cannot make a channel for the recogniser: ") + std::strerror(errno));
    }
    return {fds[0], fds[1]};
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Starts the program's own executable in its child mode with the two channel
// ends as descriptors 3 and 4 and every other descriptor but standard error
// closed. Only async-signal-safe calls run between fork and exec.
pid_t launch_child(int audio_fd, int result_fd) {
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) throw Error("cannot open /dev/null for the recogniser");
    const char* const argv[] = {"quillora", TRANSCRIBER_CHILD_MODE, "3", "4", nullptr};
    long open_max = ::sysconf(_SC_OPEN_MAX);
    if (open_max < 0 || open_max > 65536) open_max = 65536;

    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(null_fd);
        throw Error(std::string("cannot start the recogniser process: ") + std::strerror(errno));
    }
    if (pid == 0) {
        // Move both ends above the target numbers first, so that neither
        // overwrites the other.
        const int audio_high = ::fcntl(audio_fd, F_DUPFD, 10);
        const int result_high = ::fcntl(result_fd, F_DUPFD, 10);
        if (audio_high < 0 || result_high < 0) ::_exit(127);
        if (::dup2(null_fd, STDIN_FILENO) < 0 || ::dup2(null_fd, STDOUT_FILENO) < 0) ::_exit(127);
        if (::dup2(audio_high, CHILD_AUDIO_FD) < 0 || ::dup2(result_high, CHILD_RESULT_FD) < 0) ::_exit(127);
        if (::close_range(CHILD_RESULT_FD + 1, ~0U, 0) != 0) {
            for (long fd = CHILD_RESULT_FD + 1; fd < open_max; ++fd) ::close(static_cast<int>(fd));
        }
        ::execv("/proc/self/exe", const_cast<char* const*>(argv));
        ::_exit(127);
    }
    ::close(null_fd);
    return pid;
}

bool reap_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno == ECHILD)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
}

}  // namespace

// The parent's end of the audio channel: a bounded queue drained by a writer
// thread, so feed_audio never waits for the child.
class SubprocessTranscriber::AudioQueue {
public:
    explicit AudioQueue(int fd) : fd_(fd), writer_([this] { write_items(); }) {}
    ~AudioQueue() { close(); }
    AudioQueue(const AudioQueue&) = delete;
    AudioQueue& operator=(const AudioQueue&) = delete;

    // Drops the item when the queue is full or the child is gone.
    void put(AudioData audio_data) {
        std::lock_guard lock(lock_);
        if (broken_ || ended_ || queued_bytes_ + audio_data.size() > MAX_QUEUED_AUDIO_BYTES) return;
        // An item the child would refuse as too long goes over in pieces.
        std::size_t offset = 0;
        do {
            const std::size_t length = std::min<std::size_t>(audio_data.size() - offset, channel::MAX_AUDIO_ITEM_BYTES);
            items_.push_back(channel::encode_frame(channel::TAG_AUDIO, audio_data.subspan(offset, length)));
            queued_bytes_ += length;
            offset += length;
        } while (offset < audio_data.size());
        wake_.notify_all();
    }

    void put_end_marker() {
        std::lock_guard lock(lock_);
        if (ended_) return;
        ended_ = true;
        items_.push_back(channel::encode_frame(channel::TAG_END, {}));
        wake_.notify_all();
    }

    // Stops the writer, even one blocked on a child that does not read.
    void close() {
        {
            std::lock_guard lock(lock_);
            closing_ = true;
            wake_.notify_all();
        }
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        if (writer_.joinable()) writer_.join();
        close_fd(fd_);
    }

    std::size_t queued_bytes() const {
        std::lock_guard lock(lock_);
        return queued_bytes_;
    }

private:
    void write_items() {
        for (;;) {
            std::vector<std::uint8_t> item;
            {
                std::unique_lock lock(lock_);
                wake_.wait(lock, [this] { return closing_ || !items_.empty(); });
                if (items_.empty()) return;
                item = std::move(items_.front());
                items_.pop_front();
                if (item[0] == channel::TAG_AUDIO) queued_bytes_ -= item.size() - 5;
            }
            if (!channel::write_all(fd_, item)) {
                // The child is gone: nothing will read what is queued.
                std::lock_guard lock(lock_);
                broken_ = true;
                items_.clear();
                queued_bytes_ = 0;
                return;
            }
        }
    }

    int fd_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::vector<std::uint8_t>> items_;
    std::size_t queued_bytes_ = 0;
    bool ended_ = false;
    bool broken_ = false;
    bool closing_ = false;
    std::thread writer_;
};

SubprocessTranscriber::SubprocessTranscriber() = default;

SubprocessTranscriber::~SubprocessTranscriber() {
    stop();
    if (_reader_thread.joinable()) _reader_thread.join();
}

bool SubprocessTranscriber::is_available() { return AppleSpeechTranscriber().is_available(); }

void SubprocessTranscriber::request_permission(PermissionCallback callback) {
    AppleSpeechTranscriber().request_permission(std::move(callback));
}

void SubprocessTranscriber::start(ResultCallback on_result) {
    if (_running) return;
    if (_reader_thread.joinable()) _reader_thread.join();
    {
        std::lock_guard lock(lock_);
        _on_result = std::move(on_result);
    }
    SocketPair audio = make_channel();
    SocketPair results;
    try {
        results = make_channel();
        _process = launch_child(audio.child, results.child);
    } catch (...) {
        close_fd(audio.parent);
        close_fd(audio.child);
        close_fd(results.parent);
        close_fd(results.child);
        throw;
    }
    close_fd(audio.child);
    close_fd(results.child);
    {
        std::lock_guard lock(lock_);
        _audio_queue = std::make_shared<AudioQueue>(audio.parent);
        _result_queue = results.parent;
    }
    _running = true;
    _reader_thread = std::thread([this, fd = results.parent] { _read_results(fd); });
}

void SubprocessTranscriber::feed_audio(AudioData audio_data) {
    if (!_running) return;
    std::shared_ptr<AudioQueue> queue;
    {
        std::lock_guard lock(lock_);
        queue = _audio_queue;
    }
    if (queue) queue->put(audio_data);
}

void SubprocessTranscriber::stop() {
    if (!_running.exchange(false)) return;
    std::shared_ptr<AudioQueue> queue;
    {
        std::lock_guard lock(lock_);
        queue = _audio_queue;
    }
    if (queue) queue->put_end_marker();
    end_child();
    // The reader notices the cleared flag within one poll.
    if (_reader_thread.joinable()) _reader_thread.join();
    if (queue) queue->close();
    std::lock_guard lock(lock_);
    _audio_queue.reset();
    close_fd(_result_queue);
    _on_result = nullptr;
}

void SubprocessTranscriber::end_child() {
    if (!_process) return;
    const pid_t pid = *_process;
    if (!reap_within(pid, STOP_WAIT)) {
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }
    _process.reset();
}

void SubprocessTranscriber::_read_results(int result_fd) {
    channel::FrameReader reader(result_fd, false);
    channel::Frame frame;
    while (_running) {
        const channel::FrameReader::Status status = reader.next(frame, RESULT_POLL);
        if (status == channel::FrameReader::Status::Timeout) continue;
        if (status != channel::FrameReader::Status::Frame) return;
        const std::optional<channel::Result> result = channel::decode_result(frame.payload);
        if (!result) return;
        if (!_running) return;
        ResultCallback callback;
        {
            std::lock_guard lock(lock_);
            callback = _on_result;
        }
        if (callback && !run_guarded([&] { callback(result->text, result->confidence, result->is_final); })) return;
    }
}

std::size_t SubprocessTranscriber::queued_audio_bytes() const {
    std::lock_guard lock(lock_);
    return _audio_queue ? _audio_queue->queued_bytes() : 0;
}

std::optional<pid_t> SubprocessTranscriber::child_pid() const { return _process; }

int _transcriber_worker(int audio_fd, int result_fd) {
    AppleSpeechTranscriber transcriber;
    std::atomic<bool> running = true;
    std::mutex write_lock;

    auto on_result = [&](const std::string& text, double confidence, bool is_final) {
        if (text.size() > channel::MAX_RESULT_TEXT_BYTES) return;
        const std::vector<std::uint8_t> frame = channel::encode_result({text, confidence, is_final});
        std::lock_guard lock(write_lock);
        if (!channel::write_all(result_fd, frame)) running = false;
    };
    transcriber.start(on_result);

    std::thread reader([&] {
        channel::FrameReader frames(audio_fd, true);
        channel::Frame frame;
        while (running) {
            // A closed channel means the parent is gone; a malformed frame
            // that it is confused. Either way the child ends.
            if (frames.next(frame, std::nullopt) != channel::FrameReader::Status::Frame) break;
            if (frame.tag == channel::TAG_END) break;
            // A buffer the recogniser refuses is dropped; the stream goes on.
            run_guarded([&] { transcriber.feed_audio(frame.payload); });
        }
        running = false;
    });

    platform::SpeechPlatform& speech = platform::speech_platform();
    while (running) speech.run_loop_once(100ms);
    transcriber.stop();
    ::shutdown(audio_fd, SHUT_RDWR);
    reader.join();
    return EXIT_SUCCESS;
}

bool is_transcriber_child(int argc, char** argv) {
    return argc >= 2 && std::strcmp(argv[1], TRANSCRIBER_CHILD_MODE) == 0;
}

namespace {

// A descriptor number as the parent writes it: plain decimal digits naming an
// open socket above the standard streams.
std::optional<int> inherited_socket(const char* text) {
    const std::size_t length = std::strlen(text);
    if (length == 0 || length > 4) return std::nullopt;
    int fd = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        fd = fd * 10 + (text[i] - '0');
    }
    if (fd <= STDERR_FILENO || fd > HIGHEST_CHILD_FD) return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) return std::nullopt;
    return fd;
}

}  // namespace

int run_transcriber_child(int argc, char** argv) {
    // A parent that goes away must not kill us in the middle of a write.
    std::signal(SIGPIPE, SIG_IGN);
    const std::optional<int> audio_fd = argc == 4 ? inherited_socket(argv[2]) : std::nullopt;
    const std::optional<int> result_fd = argc == 4 ? inherited_socket(argv[3]) : std::nullopt;
    if (!audio_fd || !result_fd || *audio_fd == *result_fd) {
        std::fputs("quillora: the recogniser mode needs two inherited channel descriptors\n", stderr);
        return 2;
    }
    try {
        return _transcriber_worker(*audio_fd, *result_fd);
    } catch (...) {
        std::fprintf(stderr, "quillora: recogniser ended: %s\n", describe_failure(std::current_exception()).c_str());
        return EXIT_FAILURE;
    }
}

}  // namespace quillora::audio
