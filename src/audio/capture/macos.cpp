#include "audio/capture/macos.h"

#include <cmath>
#include <cstring>

namespace quillora::audio {

namespace {

constexpr std::uint32_t INPUT_BUS = 0;
constexpr double DELIVERED_RATE = 48000.0;

AudioData bytes_of(const std::vector<float>& samples) {
    return AudioData(reinterpret_cast<const std::uint8_t*>(samples.data()), samples.size() * sizeof(float));
}

}  // namespace

// ---- LinearResampler

void LinearResampler::reset(double input_rate, double output_rate) {
    step_ = input_rate / output_rate;
    position_ = 0.0;
    last_ = 0.0f;
}

void LinearResampler::process(const float* input, std::size_t count, std::vector<float>& output) {
    if (count == 0) return;
    const auto at = [&](std::int64_t index) { return index < 0 ? last_ : input[index]; };
    const double end = static_cast<double>(count) - 1.0;
    while (position_ < end) {
        const double base = std::floor(position_);
        const auto index = static_cast<std::int64_t>(base);
        const double fraction = position_ - base;
        const float a = at(index);
        const float b = at(index + 1);
        output.push_back(static_cast<float>(a + (b - a) * fraction));
        position_ += step_;
    }
    last_ = input[count - 1];
    position_ -= static_cast<double>(count);
}

// ---- MacOSMicCapture

MacOSMicCapture::~MacOSMicCapture() {
    try {
        stop();
    } catch (...) {
        // The engine goes with the capture either way.
    }
}

void MacOSMicCapture::start() {
    if (running_) return;
    engine_ = platform::audio_tap_platform().make_engine();
    platform::AudioInputNode& input = engine_->input_node();
    const platform::AudioFormat native = input.output_format(INPUT_BUS);
    sample_rate_ = native.sample_rate;
    resampler_.reset(sample_rate_, DELIVERED_RATE);
    tap_block_ = [this](const platform::PcmBuffer& buffer, const platform::AudioTime& when) {
        tap_block(buffer, when);
    };
    input.install_tap(INPUT_BUS, BUFFER_SIZE, native, tap_block_);
    // A start failure shows only as buffers that never come.
    (void)engine_->start();
    running_ = true;
}

void MacOSMicCapture::tap_block(const platform::PcmBuffer& buffer, const platform::AudioTime& when) {
    if (!on_audio) return;
    const std::uint32_t frames = buffer.frame_length;
    if (buffer.float_channel_data == nullptr) return;
    const float* first_channel = buffer.float_channel_data[0];
    samples_.clear();
    if (sample_rate_ == DELIVERED_RATE) {
        samples_.assign(first_channel, first_channel + frames);
    } else {
        resampler_.process(first_channel, frames, samples_);
    }
    on_audio(bytes_of(samples_), static_cast<double>(when.sample_time) / sample_rate_);
}

void MacOSMicCapture::stop() {
    if (!running_) return;
    if (engine_) {
        engine_->input_node().remove_tap(INPUT_BUS);
        engine_->stop();
        engine_.reset();
    }
    running_ = false;
}

bool MacOSMicCapture::is_available() { return platform::audio_tap_platform().audio_session_present(); }

void MacOSMicCapture::request_permission(PermissionCallback callback) {
    platform::audio_tap_platform().request_microphone_access(std::move(callback));
}

// ---- SCStreamOutputDelegate

void SCStreamOutputDelegate::stream_did_output_sample_buffer(platform::Stream&,
                                                             const platform::SampleBuffer& sample_buffer,
                                                             std::int64_t type) {
    if (type != platform::STREAM_OUTPUT_TYPE_AUDIO) return;
    if (!on_audio) return;
    const platform::BlockBuffer* data_buffer = sample_buffer.data_buffer();
    if (data_buffer == nullptr) return;
    const std::size_t length = data_buffer->data_length();
    // A failed copy hands on silence of the same length.
    std::vector<std::uint8_t> bytes(length, 0);
    (void)data_buffer->copy_data_bytes(0, length, bytes.data());
    const double timestamp = platform::media_time_seconds(sample_buffer.presentation_time_stamp());
    on_audio(AudioData(bytes), timestamp);
}

// ---- MacOSSystemCapture

// Framework threads hold this, never the capture. Sample buffers and
// completion handlers go through separate locks, so that a handler that stops
// a stream never waits on a buffer delivery that waits on it.
struct MacOSSystemCapture::Link {
    std::mutex delivery_lock;
    MacOSSystemCapture* delivery_target = nullptr;
    std::mutex handler_lock;
    MacOSSystemCapture* handler_target = nullptr;
};

MacOSSystemCapture::MacOSSystemCapture() : link_(std::make_shared<Link>()) {
    link_->delivery_target = this;
    link_->handler_target = this;
}

MacOSSystemCapture::~MacOSSystemCapture() {
    {
        std::lock_guard lock(link_->handler_lock);
        link_->handler_target = nullptr;
    }
    try {
        stop();
    } catch (...) {
        // The stream is dropped with the capture either way.
    }
    std::lock_guard lock(link_->delivery_lock);
    link_->delivery_target = nullptr;
}

void MacOSSystemCapture::start() {
    {
        std::lock_guard lock(lock_);
        if (running_ || requested_) return;
    }
    platform::ScreenCapturePlatform& framework = platform::screen_capture_platform();
    framework.load();

    auto delegate = std::make_shared<SCStreamOutputDelegate>();
    delegate->on_audio = [link = link_](AudioData audio_data, double timestamp) {
        std::lock_guard lock(link->delivery_lock);
        if (link->delivery_target != nullptr) link->delivery_target->handle_audio(audio_data, timestamp);
    };
    platform::ContentHandler handler;
    {
        std::lock_guard lock(lock_);
        delegate_ = delegate;
        requested_ = true;
        const std::uint64_t generation = ++generation_;
        content_handler_ = [link = link_, generation](const std::optional<platform::ShareableContent>& content,
                                                      const std::optional<platform::StreamError>& error) {
            std::lock_guard lock(link->handler_lock);
            if (link->handler_target != nullptr) link->handler_target->content_handler(generation, content, error);
        };
        handler = content_handler_;
    }
    framework.get_shareable_content(handler);
}

void MacOSSystemCapture::content_handler(std::uint64_t generation,
                                         const std::optional<platform::ShareableContent>& content,
                                         const std::optional<platform::StreamError>& error) {
    {
        std::lock_guard lock(lock_);
        if (!requested_ || generation != generation_) return;
    }
    if (error || !content || content->displays.empty()) {
        abandon_request(generation);
        return;
    }
    const platform::ContentFilter filter{.display = content->displays.front(), .excluded_windows = {}};
    platform::StreamConfiguration config;
    config.captures_audio = true;
    config.excludes_current_process_audio = true;
    config.sample_rate = SAMPLE_RATE;
    config.channel_count = 1;
    {
        std::lock_guard lock(lock_);
        filter_ = filter;
        config_ = config;
    }
    std::shared_ptr<platform::Stream> stream = platform::screen_capture_platform().make_stream(filter, config);
    if (!stream) {
        abandon_request(generation);
        return;
    }
    std::shared_ptr<SCStreamOutputDelegate> delegate;
    {
        std::lock_guard lock(lock_);
        if (generation != generation_) return;
        stream_ = stream;
        delegate = delegate_;
        running_ = true;
        requested_ = false;
    }
    (void)stream->add_stream_output(delegate, platform::STREAM_OUTPUT_TYPE_AUDIO);
    stream->start_capture([link = link_, generation](const std::optional<platform::StreamError>& start_error) {
        std::lock_guard lock(link->handler_lock);
        if (link->handler_target != nullptr) link->handler_target->start_handler(generation, start_error);
    });
    // A stop() that came while the stream was being started found nothing
    // running yet to stop: this stream must not outlive it.
    bool stopped_meanwhile = false;
    {
        std::lock_guard lock(lock_);
        stopped_meanwhile = generation != generation_;
    }
    if (stopped_meanwhile) stream->stop_capture([](const std::optional<platform::StreamError>&) {});
}

void MacOSSystemCapture::abandon_request(std::uint64_t generation) {
    std::lock_guard lock(lock_);
    if (generation == generation_) requested_ = false;
}

void MacOSSystemCapture::start_handler(std::uint64_t generation, const std::optional<platform::StreamError>& error) {
    if (!error) return;
    std::lock_guard lock(lock_);
    if (generation == generation_) running_ = false;
}

void MacOSSystemCapture::stop() {
    std::shared_ptr<platform::Stream> stream;
    {
        std::lock_guard lock(lock_);
        if (!running_ && !requested_) return;
        ++generation_;
        requested_ = false;
        stream = std::move(stream_);
        delegate_.reset();
        running_ = false;
    }
    if (stream) stream->stop_capture([](const std::optional<platform::StreamError>&) {});
}

bool MacOSSystemCapture::is_available() {
    try {
        platform::screen_capture_platform().load();
        return true;
    } catch (const platform::FrameworkLoadError&) {
        return false;
    }
}

void MacOSSystemCapture::request_permission(PermissionCallback callback) {
    platform::ScreenCapturePlatform* framework = nullptr;
    try {
        framework = &platform::screen_capture_platform();
        framework->load();
    } catch (const platform::FrameworkLoadError&) {
        callback(false);
        return;
    }
    framework->get_shareable_content(
        [callback = std::move(callback)](const std::optional<platform::ShareableContent>& content,
                                         const std::optional<platform::StreamError>&) {
            callback(content.has_value());
        });
}

void MacOSSystemCapture::handle_audio(AudioData audio_data, double timestamp) {
    if (on_audio) on_audio(audio_data, timestamp);
}

bool MacOSSystemCapture::running() const {
    std::lock_guard lock(lock_);
    return running_;
}

}  // namespace quillora::audio
