#include "services/permissions.h"

#include "audio/transcription/vosk_transcriber.h"
#include "platform/permissions.h"
#include "services/embeddings/embedder.h"
#include "services/secrets.h"

#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quillora::permissions {
namespace {

// A callback waiting for the framework's answer. The list keeps it (and what
// it refers to) alive however long the user takes to answer a prompt; the
// framework holds only its own completion.
struct PendingCallback {
    Callback callback;
};

std::mutex& pending_lock() {
    static std::mutex lock;
    return lock;
}

std::list<std::shared_ptr<PendingCallback>>& _pending_callbacks() {
    static std::list<std::shared_ptr<PendingCallback>> pending;
    return pending;
}

std::shared_ptr<PendingCallback> keep_pending(Callback callback) {
    auto pending = std::make_shared<PendingCallback>(PendingCallback{std::move(callback)});
    std::lock_guard lock(pending_lock());
    _pending_callbacks().push_back(pending);
    return pending;
}

// Runs on the framework's thread: the caller's callback first, then the
// entry leaves the list (only then is the lock taken).
void answer(const std::shared_ptr<PendingCallback>& pending, bool value) {
    pending->callback(value);
    std::lock_guard lock(pending_lock());
    _pending_callbacks().remove(pending);
}

}  // namespace

bool check_microphone() {
    return platform::permission_platform().microphone_authorization_status() ==
           platform::MicrophoneAuthorization::Authorized;
}

void check_screen_recording(Callback callback) {
    const std::shared_ptr<PendingCallback> pending = keep_pending(std::move(callback));
    platform::permission_platform().get_shareable_content(
        [pending](const std::optional<std::string>& error) { answer(pending, !error.has_value()); });
}

bool check_model_downloaded() {
    std::error_code ignored;
    return std::filesystem::is_regular_file(std::filesystem::path(Embedder::get_model_dir()) / "onnx" / "model_q4.onnx",
                                            ignored);
}

bool check_vosk_model_downloaded() {
#if defined(Q_OS_MACOS) || defined(__APPLE__)
    return true;
#else
    std::error_code ignored;
    return std::filesystem::is_directory(audio::_model_dir(), ignored);
#endif
}

bool check_api_key() { return check_api_key(SecretReading(secrets(), OPENAI_API_KEY)); }

bool check_api_key(const SecretReading& api_key) {
    const std::optional<std::string> key = api_key.value();
    return key.has_value() && !key->empty();
}

void request_microphone(Callback callback) {
    const std::shared_ptr<PendingCallback> pending = keep_pending(std::move(callback));
    platform::permission_platform().request_microphone_access([pending](bool granted) { answer(pending, granted); });
}

void request_screen_recording(Callback callback) { check_screen_recording(std::move(callback)); }

std::size_t pending_callback_count() {
    std::lock_guard lock(pending_lock());
    return _pending_callbacks().size();
}

}  // namespace quillora::permissions
