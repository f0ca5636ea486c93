#pragma once

#include "platform/audio_tap.h"

namespace quillora::platform::pulse {

// The audio-tap layer on PulseAudio: the engine's input node records the
// default source at 48000 Hz mono; the capture devices are the sources that
// are not monitors of a sink. Linux asks no microphone permission, so access
// is granted at once.
std::unique_ptr<AudioTapPlatform> make_audio_tap_platform();

}  // namespace quillora::platform::pulse
