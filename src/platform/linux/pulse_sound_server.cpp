#include "platform/linux/pulse_sound_server.h"

#include "platform/linux/pulse_reader.h"

namespace quillora::platform::pulse {
namespace {

class PulseSoundServer : public SoundServer {
public:
    bool reachable() override { return server_reachable(); }
    std::vector<SourceInfo> sources() override { return list_sources(); }
    std::vector<std::string> sink_names() override { return list_sink_names(); }

    std::unique_ptr<RecordStream> record_stream(RecordTarget target, SampleFormat format, std::uint32_t fragment_frames,
                                                FrameHandler on_frames, StartHandler on_started) override {
        return std::make_unique<PulseReader>(std::move(target), format, fragment_frames, std::move(on_frames),
                                             std::move(on_started));
    }
};

}  // namespace

std::unique_ptr<SoundServer> make_sound_server() { return std::make_unique<PulseSoundServer>(); }

}  // namespace quillora::platform::pulse
