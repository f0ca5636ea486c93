#include "platform/linux/granted_permissions.h"

#include "platform/linux/completion_queue.h"

namespace quillora::platform::linux_desktop {
namespace {

class GrantedPermissions : public PermissionPlatform {
public:
    MicrophoneAuthorization microphone_authorization_status() override { return MicrophoneAuthorization::Authorized; }

    void request_microphone_access(std::function<void(bool granted)> handler) override {
        completions_.post([handler = std::move(handler)] { handler(true); });
    }

    void get_shareable_content(std::function<void(const std::optional<std::string>& error)> handler) override {
        completions_.post([handler = std::move(handler)] { handler(std::nullopt); });
    }

private:
    pulse::CompletionQueue completions_;
};

}  // namespace

std::unique_ptr<PermissionPlatform> make_permission_platform() { return std::make_unique<GrantedPermissions>(); }

}  // namespace quillora::platform::linux_desktop
