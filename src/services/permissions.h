#pragma once

#include <cstddef>
#include <functional>

// The readiness page's four questions (may the program use the microphone,
// may it capture the screen and its audio, is the embedding model on disk, is
// an API key stored) and the two permission requests behind its "Grant
// Access" buttons. Called on the main thread. The asynchronous ones answer
// later on a framework thread, so their callbacks must only hand the answer on
// (emit a queued signal); each pending callback is kept until it has run.
// Nothing here catches: a failing framework or secret store reaches the caller.
namespace quillora {
class SecretReading;
}

namespace quillora::permissions {

using Callback = std::function<void(bool)>;

// True when the microphone's status is authorised. Shows nothing.
bool check_microphone();
// Later: true when the shareable-content query answers without an error.
// The query itself is what lets the system ask the user the first time.
void check_screen_recording(Callback callback);
// True when onnx/model_q4.onnx in the embedding model's folder is a regular
// file (a link counts as what it points to); its content is not looked at.
bool check_model_downloaded();
// The offline recogniser's model: on macOS it is not needed (always true);
// elsewhere true exactly when the speech model's folder exists.
bool check_vosk_model_downloaded();
// True when a non-empty API key is stored (blanks count as a key).
bool check_api_key();
// The same, by `api_key`, a read of the API key just made.
bool check_api_key(const SecretReading& api_key);
// Later: the system's answer, passed on unchanged.
void request_microphone(Callback callback);
// The same query and answer as check_screen_recording; opens no settings pane.
void request_screen_recording(Callback callback);

// How many callbacks wait for their answer.
std::size_t pending_callback_count();

}  // namespace quillora::permissions
