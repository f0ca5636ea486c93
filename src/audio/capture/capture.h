#pragma once

#include "audio/interfaces.h"

#include <memory>
#include <optional>
#include <string>

// The only code that names a concrete capture class. Each call builds a new
// source for the system the program runs on: on macOS the AVFoundation and
// ScreenCaptureKit captures, on Linux the PulseAudio ones. A system without
// an implementation is an error, never a silent fallback.
namespace quillora::audio {

// `device`: the id of the chosen input device (a PulseAudio source name on
// Linux; ignored on macOS, which records the default input).
std::unique_ptr<AudioCaptureSource> create_mic_capture(const std::optional<std::string>& device = std::nullopt);

// `device`: the id of the chosen output device (a PulseAudio sink name on
// Linux, whose monitor is recorded; ignored on macOS).
std::unique_ptr<AudioCaptureSource> create_system_capture(const std::optional<std::string>& device = std::nullopt);

}  // namespace quillora::audio
