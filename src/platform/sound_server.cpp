#include "platform/sound_server.h"

#include "platform/installed_platform.h"
#include "platform/screen_audio.h"

#if defined(__linux__)
#include "platform/linux/pulse_sound_server.h"
#endif

namespace quillora::platform {
namespace {

std::unique_ptr<SoundServer> system_sound_server() {
#if defined(__linux__)
    return pulse::make_sound_server();
#else
    throw FrameworkLoadError("no sound-server back end for this system");
#endif
}

InstalledPlatform<SoundServer>& installed() {
    static InstalledPlatform<SoundServer> server(&system_sound_server);
    return server;
}

}  // namespace

SoundServer& sound_server() { return installed().get(); }

std::unique_ptr<SoundServer> replace_sound_server(std::unique_ptr<SoundServer> server) {
    return installed().replace(std::move(server));
}

}  // namespace quillora::platform
