#pragma once

#include "platform/speech.h"

#include <memory>

// The speech layer on Linux: PocketSphinx with its US English model. Each
// recognition task decodes on a thread of its own, which is also where its
// results are delivered; an utterance ends as final when the decoder hears
// its speech stop.
namespace quillora::platform::pocketsphinx {

std::unique_ptr<SpeechPlatform> make_speech_platform();

}  // namespace quillora::platform::pocketsphinx
