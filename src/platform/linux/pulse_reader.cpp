#include "platform/linux/pulse_reader.h"

#include "core/failure_hook.h"

#include <pulse/pulseaudio.h>

#include <cstring>

namespace quillora::platform::pulse {
namespace {

using Clock = std::chrono::steady_clock;

// Longest single wait of a main loop, so that a stop request or a deadline is
// seen even when no event arrives.
constexpr int POLL_SLICE_MICROSECONDS = 50'000;

// One main loop and one context on the calling thread.
class Connection {
public:
    Connection() : mainloop_(pa_mainloop_new()) {
        if (mainloop_ == nullptr) return;
        context_ = pa_context_new(pa_mainloop_get_api(mainloop_), "Quillora");
    }
    ~Connection() {
        if (context_ != nullptr) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (mainloop_ != nullptr) pa_mainloop_free(mainloop_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    pa_mainloop* mainloop() const { return mainloop_; }
    pa_context* context() const { return context_; }

    // Connects to the server named by the environment (PULSE_SERVER) or the
    // client configuration. Never spawns a server of its own.
    bool connect(Clock::time_point deadline, const std::atomic<bool>* cancel = nullptr) {
        if (context_ == nullptr) return false;
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
        bool ready = false;
        iterate_until(
            [&] {
                const pa_context_state_t state = pa_context_get_state(context_);
                ready = state == PA_CONTEXT_READY;
                return ready || !PA_CONTEXT_IS_GOOD(state);
            },
            deadline, cancel);
        return ready;
    }

    // Runs the loop until `done` holds, the deadline passes or `cancel` is set.
    template <typename Done>
    bool iterate_until(Done done, Clock::time_point deadline, const std::atomic<bool>* cancel = nullptr) {
        while (!done()) {
            if (Clock::now() >= deadline) return false;
            if (cancel != nullptr && cancel->load()) return false;
            if (!iterate_once()) return false;
        }
        return true;
    }

    // One bounded turn of the loop. False when the loop failed.
    bool iterate_once() {
        if (pa_mainloop_prepare(mainloop_, POLL_SLICE_MICROSECONDS) < 0) return false;
        if (pa_mainloop_poll(mainloop_) < 0) return false;
        return pa_mainloop_dispatch(mainloop_) >= 0;
    }

    // Waits for an operation to finish; false when it did not in time.
    bool wait_for(pa_operation* operation, Clock::time_point deadline, const std::atomic<bool>* cancel = nullptr) {
        if (operation == nullptr) return false;
        const bool done =
            iterate_until([&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; }, deadline, cancel);
        if (!done) pa_operation_cancel(operation);
        pa_operation_unref(operation);
        return done;
    }

private:
    pa_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
};

struct SinkLookup {
    std::optional<std::string> name;
    bool done = false;
};

void on_server_info(pa_context*, const pa_server_info* info, void* userdata) {
    auto* lookup = static_cast<SinkLookup*>(userdata);
    if (info != nullptr && info->default_sink_name != nullptr) lookup->name = info->default_sink_name;
    lookup->done = true;
}

void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* lookup = static_cast<SinkLookup*>(userdata);
    if (eol != 0) {
        lookup->done = true;
        return;
    }
    if (info != nullptr && info->monitor_source_name != nullptr) lookup->name = info->monitor_source_name;
}

// The monitor source of the named sink, or of the default sink.
std::optional<std::string> monitor_of_sink(Connection& connection, const std::optional<std::string>& sink,
                                           Clock::time_point deadline, const std::atomic<bool>* cancel) {
    std::string sink_name;
    if (sink && !sink->empty()) {
        sink_name = *sink;
    } else {
        SinkLookup server;
        if (!connection.wait_for(pa_context_get_server_info(connection.context(), on_server_info, &server), deadline,
                                 cancel) ||
            !server.name) {
            return std::nullopt;
        }
        sink_name = *server.name;
    }
    SinkLookup monitor;
    if (!connection.wait_for(
            pa_context_get_sink_info_by_name(connection.context(), sink_name.c_str(), on_sink_info, &monitor), deadline,
            cancel)) {
        return std::nullopt;
    }
    return monitor.name;
}

void on_source_info(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    if (eol != 0 || info == nullptr) return;
    auto* sources = static_cast<std::vector<SourceInfo>*>(userdata);
    sources->push_back(SourceInfo{
        .name = info->name != nullptr ? info->name : "",
        .description = info->description != nullptr ? info->description : "",
        .is_monitor = info->monitor_of_sink != PA_INVALID_INDEX,
    });
}

void on_sink_name(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    if (eol != 0 || info == nullptr) return;
    static_cast<std::vector<std::string>*>(userdata)->push_back(info->name != nullptr ? info->name : "");
}

}  // namespace

// The reader thread's connection and record stream.
class PulseReader::Session {
public:
    Session(PulseReader& owner) : owner_(owner), frame_bytes_(sizeof(float) * owner.format_.channels) {}
    ~Session() {
        if (stream_ != nullptr) {
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
    }

    Connection& connection() { return connection_; }

    bool open(Clock::time_point deadline) {
        const std::atomic<bool>* cancel = &owner_.stop_requested_;
        if (!connection_.connect(deadline, cancel)) return false;
        std::optional<std::string> device = owner_.target_.name;
        if (device && device->empty()) device.reset();
        if (owner_.target_.kind == RecordTarget::Kind::SinkMonitor) {
            device = monitor_of_sink(connection_, device, deadline, cancel);
            if (!device) return false;
        }
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, owner_.format_.rate, owner_.format_.channels};
        stream_ = pa_stream_new(connection_.context(), "Quillora capture", &spec, nullptr);
        if (stream_ == nullptr) return false;
        pa_stream_set_read_callback(stream_, &Session::on_readable, this);
        pa_buffer_attr attributes{};
        attributes.maxlength = static_cast<std::uint32_t>(-1);
        attributes.fragsize = owner_.fragment_frames_ * static_cast<std::uint32_t>(frame_bytes_);
        if (pa_stream_connect_record(stream_, device ? device->c_str() : nullptr, &attributes,
                                     PA_STREAM_ADJUST_LATENCY) < 0) {
            return false;
        }
        bool ready = false;
        connection_.iterate_until(
            [&] {
                const pa_stream_state_t state = pa_stream_get_state(stream_);
                ready = state == PA_STREAM_READY;
                return ready || !PA_STREAM_IS_GOOD(state);
            },
            deadline, cancel);
        return ready;
    }

    bool healthy() const {
        return PA_CONTEXT_IS_GOOD(pa_context_get_state(connection_.context())) &&
               PA_STREAM_IS_GOOD(pa_stream_get_state(stream_));
    }

private:
    static void on_readable(pa_stream* stream, size_t, void* userdata) {
        auto* self = static_cast<Session*>(userdata);
        while (pa_stream_readable_size(stream) > 0) {
            const void* data = nullptr;
            size_t length = 0;
            if (pa_stream_peek(stream, &data, &length) < 0 || length == 0) return;
            // A hole (no data) is a gap in the server's buffer, not silence we heard.
            if (data != nullptr) self->deliver(static_cast<const std::uint8_t*>(data), length);
            pa_stream_drop(stream);
        }
    }

    // Hands on whole frames only; a partial frame waits for the next fragment.
    void deliver(const std::uint8_t* data, size_t length) {
        pending_.insert(pending_.end(), data, data + length);
        const size_t whole = pending_.size() - pending_.size() % frame_bytes_;
        if (whole == 0 || owner_.stop_requested_.load()) return;
        samples_.resize(whole / sizeof(float));
        std::memcpy(samples_.data(), pending_.data(), whole);
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(whole));
        const std::uint64_t first_frame = frames_delivered_;
        frames_delivered_ += whole / frame_bytes_;
        try {
            owner_.on_frames_(std::span<const float>(samples_), first_frame);
        } catch (...) {
            report_failure(std::current_exception());
        }
    }

    PulseReader& owner_;
    Connection connection_;
    pa_stream* stream_ = nullptr;
    const size_t frame_bytes_;
    std::vector<std::uint8_t> pending_;
    std::vector<float> samples_;
    std::uint64_t frames_delivered_ = 0;
};

PulseReader::PulseReader(RecordTarget target, SampleFormat format, std::uint32_t fragment_frames,
                         FrameHandler on_frames, StartHandler on_started)
    : target_(std::move(target)),
      format_(format),
      fragment_frames_(fragment_frames),
      on_frames_(std::move(on_frames)),
      on_started_(std::move(on_started)) {}

PulseReader::~PulseReader() { stop(); }

void PulseReader::start() {
    if (thread_.joinable()) return;
    stop_requested_ = false;
    thread_ = std::thread([this] { run(); });
}

void PulseReader::stop() {
    if (!thread_.joinable()) return;
    stop_requested_ = true;
    {
        std::lock_guard lock(session_lock_);
        if (session_ != nullptr) pa_mainloop_wakeup(session_->connection().mainloop());
    }
    thread_.join();
}

bool PulseReader::running() const { return thread_.joinable(); }

void PulseReader::run() {
    Session session(*this);
    if (session.connection().mainloop() == nullptr) return;
    {
        std::lock_guard lock(session_lock_);
        session_ = &session;
    }
    const bool opened = session.open(Clock::now() + CONNECT_TIMEOUT);
    if (on_started_) {
        try {
            on_started_(opened);
        } catch (...) {
            report_failure(std::current_exception());
        }
    }
    if (opened) {
        while (!stop_requested_.load() && session.healthy() && session.connection().iterate_once()) {}
    }
    std::lock_guard lock(session_lock_);
    session_ = nullptr;
}

bool server_reachable() {
    Connection connection;
    return connection.connect(Clock::now() + CONNECT_TIMEOUT);
}

std::vector<SourceInfo> list_sources() {
    std::vector<SourceInfo> sources;
    Connection connection;
    const auto deadline = Clock::now() + CONNECT_TIMEOUT;
    if (!connection.connect(deadline)) return sources;
    connection.wait_for(pa_context_get_source_info_list(connection.context(), on_source_info, &sources), deadline);
    return sources;
}

std::vector<std::string> list_sink_names() {
    std::vector<std::string> names;
    Connection connection;
    const auto deadline = Clock::now() + CONNECT_TIMEOUT;
    if (!connection.connect(deadline)) return names;
    connection.wait_for(pa_context_get_sink_info_list(connection.context(), on_sink_name, &names), deadline);
    return names;
}

}  // namespace quillora::platform::pulse
