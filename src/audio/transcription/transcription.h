#pragma once

#include "audio/interfaces.h"

#include <memory>

// The only code that names a concrete recogniser. On macOS: the on-device
// recogniser in process and the same recogniser in a child process; on other
// systems both are the offline Vosk recogniser. Every call builds a new one.
namespace quillora::audio {

std::unique_ptr<Transcriber> create_transcriber();
std::unique_ptr<Transcriber> create_subprocess_transcriber();

}  // namespace quillora::audio
