#pragma once

#include "platform/sound_server.h"

namespace quillora::platform::pulse {

// The sound-server layer on PulseAudio: each record stream is a PulseReader
// with a connection of its own; reachability and the device lists ask the
// server over a short-lived connection.
std::unique_ptr<SoundServer> make_sound_server();

}  // namespace quillora::platform::pulse
