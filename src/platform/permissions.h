#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

// Our layer over what the readiness checks ask of the capture frameworks: the
// microphone's authorisation status and its request, and the shareable-content
// query whose answer tells whether screen and system-audio capture is
// allowed. Completions run later, on a thread of the framework, never on the
// caller's. Linux has no such permissions: its back end answers granted,
// from a thread of its own. Tests install a scripted one.
namespace quillora::platform {

// The microphone's authorisation status, with the framework's numbers.
enum class MicrophoneAuthorization : int { NotDetermined = 0, Restricted = 1, Denied = 2, Authorized = 3 };

class PermissionPlatform {
public:
    virtual ~PermissionPlatform() = default;
    virtual MicrophoneAuthorization microphone_authorization_status() = 0;
    // The handler gets the answer once, later, on a framework thread.
    virtual void request_microphone_access(std::function<void(bool granted)> handler) = 0;
    // The handler gets none, or the error of a refused query, once, later, on
    // a framework thread.
    virtual void get_shareable_content(std::function<void(const std::optional<std::string>& error)> handler) = 0;
};

PermissionPlatform& permission_platform();

std::unique_ptr<PermissionPlatform> replace_permission_platform(std::unique_ptr<PermissionPlatform> platform);

}  // namespace quillora::platform
