#include "platform/linux/pulse_audio_tap.h"

#include "platform/linux/pulse_reader.h"

#include <mutex>

namespace quillora::platform::pulse {
namespace {

constexpr SampleFormat INPUT_FORMAT{48000, 1};
constexpr std::uint32_t DEFAULT_TAP_FRAMES = 4096;

class PulseInputNode : public AudioInputNode {
public:
    AudioFormat output_format(std::uint32_t) override {
        return AudioFormat{static_cast<double>(INPUT_FORMAT.rate), INPUT_FORMAT.channels};
    }

    void install_tap(std::uint32_t, std::uint32_t buffer_size, const AudioFormat&, TapBlock block) override {
        std::lock_guard lock(tap_lock_);
        tap_ = std::move(block);
        buffer_size_ = buffer_size > 0 ? buffer_size : DEFAULT_TAP_FRAMES;
    }

    // Waits for a tap call under way, so that none follows.
    void remove_tap(std::uint32_t) override {
        std::lock_guard lock(tap_lock_);
        tap_ = nullptr;
    }

    std::uint32_t buffer_size() {
        std::lock_guard lock(tap_lock_);
        return buffer_size_;
    }

    void deliver(std::span<const float> samples, std::uint64_t first_frame) {
        std::lock_guard lock(tap_lock_);
        if (!tap_) return;
        const float* channels[] = {samples.data()};
        const PcmBuffer buffer{
            .frame_length = static_cast<std::uint32_t>(samples.size()),
            .channel_count = 1,
            .float_channel_data = channels,
        };
        tap_(buffer, AudioTime{static_cast<std::int64_t>(first_frame)});
    }

private:
    std::mutex tap_lock_;
    TapBlock tap_;
    std::uint32_t buffer_size_ = DEFAULT_TAP_FRAMES;
};

class PulseEngine : public AudioEngine {
public:
    ~PulseEngine() override { stop(); }

    AudioInputNode& input_node() override { return node_; }

    // Connecting happens on the reader thread; an unreachable server shows
    // only as buffers that never come.
    bool start() override {
        if (reader_) return true;
        reader_ = std::make_unique<PulseReader>(
            RecordTarget{RecordTarget::Kind::Source, std::nullopt}, INPUT_FORMAT, node_.buffer_size(),
            [this](std::span<const float> samples, std::uint64_t first_frame) { node_.deliver(samples, first_frame); });
        reader_->start();
        return true;
    }

    void stop() override {
        if (!reader_) return;
        reader_->stop();
        reader_.reset();
    }

private:
    PulseInputNode node_;
    std::unique_ptr<PulseReader> reader_;
};

class PulseAudioTapPlatform : public AudioTapPlatform {
public:
    bool audio_session_present() override { return server_reachable(); }

    std::unique_ptr<AudioEngine> make_engine() override { return std::make_unique<PulseEngine>(); }

    void request_microphone_access(AccessHandler handler) override { handler(true); }

    std::vector<CaptureDevice> audio_capture_devices() override {
        std::vector<CaptureDevice> devices;
        for (const SourceInfo& source : list_sources()) {
            if (source.is_monitor) continue;
            devices.push_back(CaptureDevice{.localized_name = source.description, .unique_id = source.name});
        }
        return devices;
    }
};

}  // namespace

std::unique_ptr<AudioTapPlatform> make_audio_tap_platform() { return std::make_unique<PulseAudioTapPlatform>(); }

}  // namespace quillora::platform::pulse
