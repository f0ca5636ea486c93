#include "platform/linux/pulse_screen_audio.h"

#include "platform/linux/completion_queue.h"
#include "platform/linux/pulse_reader.h"

#include <cstring>
#include <mutex>

namespace quillora::platform::pulse {
namespace {

// About 21 ms at 48000 Hz: the system audio goes on to a level meter and a
// recogniser, both of which like short buffers.
constexpr std::uint32_t STREAM_FRAGMENT_FRAMES = 1024;

class BytesBlockBuffer : public BlockBuffer {
public:
    explicit BytesBlockBuffer(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::size_t data_length() const override { return bytes_.size(); }
    int copy_data_bytes(std::size_t offset, std::size_t length, void* destination) const override {
        if (offset > bytes_.size() || length > bytes_.size() - offset) return -1;
        std::memcpy(destination, bytes_.data() + offset, length);
        return 0;
    }

private:
    std::span<const std::uint8_t> bytes_;
};

class PulseSampleBuffer : public SampleBuffer {
public:
    PulseSampleBuffer(std::span<const std::uint8_t> bytes, MediaTime time) : block_(bytes), time_(time) {}
    const BlockBuffer* data_buffer() const override { return &block_; }
    MediaTime presentation_time_stamp() const override { return time_; }

private:
    BytesBlockBuffer block_;
    MediaTime time_;
};

class PulseStream : public Stream, public std::enable_shared_from_this<PulseStream> {
public:
    PulseStream(StreamConfiguration configuration, CompletionQueue& completions)
        : configuration_(configuration), completions_(completions) {}
    ~PulseStream() override { stop_reader(); }

    bool add_stream_output(std::shared_ptr<StreamOutput> output, std::int64_t type) override {
        if (!output) return false;
        std::lock_guard lock(outputs_lock_);
        outputs_.push_back({type, std::move(output)});
        return true;
    }

    // The completion comes once the record stream is set up, with an error
    // when it could not be.
    void start_capture(StreamCompletion completion) override {
        std::lock_guard lock(reader_lock_);
        if (reader_) return;
        if (!configuration_.captures_audio) {
            completions_.post([completion] { completion(std::nullopt); });
            return;
        }
        const SampleFormat format{static_cast<std::uint32_t>(configuration_.sample_rate),
                                  static_cast<std::uint8_t>(configuration_.channel_count)};
        reader_ = std::make_unique<PulseReader>(
            RecordTarget{RecordTarget::Kind::SinkMonitor, std::nullopt}, format, STREAM_FRAGMENT_FRAMES,
            [this, rate = format.rate](std::span<const float> samples, std::uint64_t first_frame) {
                deliver(std::as_bytes(samples),
                        MediaTime{static_cast<std::int64_t>(first_frame), static_cast<std::int32_t>(rate)});
            },
            // Posted, not called: the reader thread must never wait on a
            // handler that may be stopping this very stream.
            [completion, &completions = completions_](bool started) {
                completions.post([completion, started] {
                    if (started)
                        completion(std::nullopt);
                    else
                        completion(StreamError{"the sound server's monitor cannot be recorded"});
                });
            });
        reader_->start();
    }

    // Stops at once: no buffer follows once this returns.
    void stop_capture(StreamCompletion completion) override {
        stop_reader();
        completions_.post([completion] { completion(std::nullopt); });
    }

private:
    void stop_reader() {
        std::unique_ptr<PulseReader> reader;
        {
            std::lock_guard lock(reader_lock_);
            reader = std::move(reader_);
        }
        if (reader) reader->stop();
    }

    void deliver(std::span<const std::byte> bytes, MediaTime time) {
        const PulseSampleBuffer buffer(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                                       time);
        std::vector<std::pair<std::int64_t, std::shared_ptr<StreamOutput>>> outputs;
        {
            std::lock_guard lock(outputs_lock_);
            outputs = outputs_;
        }
        for (const auto& [type, output] : outputs) {
            if (type == STREAM_OUTPUT_TYPE_AUDIO) output->stream_did_output_sample_buffer(*this, buffer, type);
        }
    }

    const StreamConfiguration configuration_;
    CompletionQueue& completions_;
    std::mutex reader_lock_;
    std::unique_ptr<PulseReader> reader_;
    std::mutex outputs_lock_;
    std::vector<std::pair<std::int64_t, std::shared_ptr<StreamOutput>>> outputs_;
};

class PulseScreenCapturePlatform : public ScreenCapturePlatform {
public:
    void load() override {}

    void get_shareable_content(ContentHandler handler) override {
        completions_.post([handler] {
            if (server_reachable())
                handler(ShareableContent{.displays = {Display{.display_id = 1}}}, std::nullopt);
            else
                handler(std::nullopt, StreamError{"the sound server cannot be reached"});
        });
    }

    std::shared_ptr<Stream> make_stream(const ContentFilter&, const StreamConfiguration& configuration) override {
        if (configuration.sample_rate <= 0 || configuration.channel_count <= 0 ||
            configuration.channel_count > MAX_CHANNELS) {
            return nullptr;
        }
        return std::make_shared<PulseStream>(configuration, completions_);
    }

private:
    static constexpr int MAX_CHANNELS = 32;
    CompletionQueue completions_;
};

}  // namespace

std::unique_ptr<ScreenCapturePlatform> make_screen_capture_platform() {
    return std::make_unique<PulseScreenCapturePlatform>();
}

}  // namespace quillora::platform::pulse
