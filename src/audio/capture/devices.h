#pragma once

#include "audio/interfaces.h"

#include <string_view>
#include <vector>

// The audio devices the settings page offers. Every call asks the system
// afresh; nothing is cached.
namespace quillora::audio {

// Microphones: on macOS the audio capture devices, on Linux the PulseAudio
// sources that are not monitors of a sink (name: the description, id: the
// source name).
std::vector<AudioDevice> list_input_devices();

// Sources of the system audio: none on macOS; on Linux the sound server's
// sinks, whose monitors the system capture records, as `pactl` lists them
// (name and id: the sink's name).
std::vector<AudioDevice> list_output_devices();

// The audio capture devices of the audio-tap layer, in its order.
std::vector<AudioDevice> list_macos_inputs();

// Runs `pactl list sinks short`. Empty when pactl is missing or fails.
std::vector<AudioDevice> list_linux_sinks();

// The entries of a short sink listing: each line with at least two
// TAB-separated fields gives its second field as name and id.
std::vector<AudioDevice> parse_sink_listing(std::string_view listing);

}  // namespace quillora::audio
