#pragma once

#include "platform/screen_audio.h"

namespace quillora::platform::pulse {

// The screen-capture layer on PulseAudio. The shareable content is one display
// when the sound server answers and an error when it does not; a stream with
// audio switched on records the monitor of the default sink in the asked rate
// and channel count. Quillora itself plays no sound, so the monitor holds none
// of the program's own output.
std::unique_ptr<ScreenCapturePlatform> make_screen_capture_platform();

}  // namespace quillora::platform::pulse
