#include "support/scripted_platform.h"

#include <cstring>
#include <thread>

namespace quillora::testing {

class ScriptedEngine : public platform::AudioEngine, public platform::AudioInputNode {
public:
    explicit ScriptedEngine(ScriptedAudioTap& owner) : owner_(owner) {}

    platform::AudioInputNode& input_node() override { return *this; }
    bool start() override {
        ++owner_.engine_starts_asked;
        return owner_.engine_starts;
    }
    void stop() override { ++owner_.engine_stops; }

    platform::AudioFormat output_format(std::uint32_t) override { return owner_.format; }
    void install_tap(std::uint32_t, std::uint32_t buffer_size, const platform::AudioFormat&,
                     platform::TapBlock block) override {
        ++owner_.taps_installed;
        owner_.tap_buffer_size = buffer_size;
        std::lock_guard lock(owner_.lock_);
        owner_.tap_ = std::move(block);
    }
    void remove_tap(std::uint32_t) override {
        ++owner_.taps_removed;
        std::lock_guard lock(owner_.lock_);
        owner_.tap_ = nullptr;
    }

private:
    ScriptedAudioTap& owner_;
};

std::unique_ptr<platform::AudioEngine> ScriptedAudioTap::make_engine() {
    ++engines_made;
    return std::make_unique<ScriptedEngine>(*this);
}

bool ScriptedAudioTap::feed(const std::vector<std::vector<float>>& channels, std::int64_t sample_time) {
    platform::TapBlock tap;
    {
        std::lock_guard lock(lock_);
        tap = tap_;
    }
    if (!tap) return false;
    std::vector<const float*> pointers;
    for (const auto& channel : channels) pointers.push_back(channel.data());
    const platform::PcmBuffer buffer{
        .frame_length = channels.empty() ? 0u : static_cast<std::uint32_t>(channels.front().size()),
        .channel_count = static_cast<std::uint32_t>(channels.size()),
        .float_channel_data = pointers.data(),
    };
    tap(buffer, platform::AudioTime{sample_time});
    return true;
}

bool ScriptedAudioTap::feed_without_float_data(std::uint32_t frames, std::int64_t sample_time) {
    platform::TapBlock tap;
    {
        std::lock_guard lock(lock_);
        tap = tap_;
    }
    if (!tap) return false;
    tap(platform::PcmBuffer{.frame_length = frames, .channel_count = 1, .float_channel_data = nullptr},
        platform::AudioTime{sample_time});
    return true;
}

ScopedAudioTap::ScopedAudioTap() {
    auto tap = std::make_unique<ScriptedAudioTap>();
    tap_ = tap.get();
    previous_ = platform::replace_audio_tap_platform(std::move(tap));
}

ScopedAudioTap::~ScopedAudioTap() { platform::replace_audio_tap_platform(std::move(previous_)); }

int ScriptedSampleBuffer::copy_data_bytes(std::size_t offset, std::size_t length, void* destination) const {
    if (copy_fails_ || !bytes_ || offset + length > bytes_->size()) return -1;
    std::memcpy(destination, bytes_->data() + offset, length);
    return 0;
}

bool ScriptedStream::add_stream_output(std::shared_ptr<platform::StreamOutput> output, std::int64_t type) {
    outputs.push_back({type, std::move(output)});
    return true;
}

void ScriptedStream::start_capture(platform::StreamCompletion completion) {
    ++start_calls;
    start_completion = std::move(completion);
}

void ScriptedStream::stop_capture(platform::StreamCompletion completion) {
    ++stop_calls;
    std::thread([completion] { completion(std::nullopt); }).join();
}

void ScriptedStream::output(const platform::SampleBuffer& buffer, std::int64_t type) {
    for (const auto& [output_type, output] : outputs) {
        if (output_type == type) output->stream_did_output_sample_buffer(*this, buffer, type);
    }
}

void ScriptedStream::complete_start(std::optional<platform::StreamError> error) {
    std::thread([this, error] { start_completion(error); }).join();
}

bool ScriptedScreenCapture::answer_content(std::optional<platform::ShareableContent> content,
                                           std::optional<platform::StreamError> error) {
    platform::ContentHandler handler;
    {
        std::lock_guard lock(lock_);
        if (pending_.empty()) return false;
        handler = std::move(pending_.front());
        pending_.pop_front();
    }
    std::thread([&] { handler(content, error); }).join();
    return true;
}

void ScriptedScreenCapture::load() {
    if (!loads) throw platform::FrameworkLoadError("screen capture is not available");
}

void ScriptedScreenCapture::get_shareable_content(platform::ContentHandler handler) {
    ++content_requests;
    std::lock_guard lock(lock_);
    pending_.push_back(std::move(handler));
}

std::shared_ptr<platform::Stream> ScriptedScreenCapture::make_stream(
    const platform::ContentFilter& filter, const platform::StreamConfiguration& configuration) {
    if (!streams_can_be_made) return nullptr;
    auto stream = std::make_shared<ScriptedStream>();
    stream->filter = filter;
    stream->configuration = configuration;
    streams.push_back(stream);
    return stream;
}

ScopedScreenCapture::ScopedScreenCapture() {
    auto capture = std::make_unique<ScriptedScreenCapture>();
    capture_ = capture.get();
    previous_ = platform::replace_screen_capture_platform(std::move(capture));
}

ScopedScreenCapture::~ScopedScreenCapture() { platform::replace_screen_capture_platform(std::move(previous_)); }

platform::ShareableContent one_display() { return platform::ShareableContent{.displays = {{.display_id = 7}}}; }

}  // namespace quillora::testing
