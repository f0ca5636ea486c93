#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace quillora::platform {

// The back end of one platform layer in use by the process: the system's own,
// made on first use, until a test installs a scripted one in its place.
template <class Platform>
class InstalledPlatform {
public:
    using Factory = std::unique_ptr<Platform> (*)();

    explicit InstalledPlatform(Factory make_system_platform) : make_system_platform_(make_system_platform) {}

    Platform& get() {
        std::lock_guard lock(mutex_);
        if (!platform_) platform_ = make_system_platform_();
        return *platform_;
    }

    // Installs `platform` and hands back the one it replaces.
    std::unique_ptr<Platform> replace(std::unique_ptr<Platform> platform) {
        std::lock_guard lock(mutex_);
        std::unique_ptr<Platform> previous = std::move(platform_);
        platform_ = std::move(platform);
        return previous;
    }

private:
    Factory make_system_platform_;
    std::mutex mutex_;
    std::unique_ptr<Platform> platform_;
};

}  // namespace quillora::platform
