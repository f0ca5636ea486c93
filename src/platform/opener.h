#pragma once

#include <filesystem>
#include <memory>

// Our layer over the system's `open` command and the file manager's "reveal":
// hands a file to the program the desktop associates with it, or shows it
// selected in the file manager. On Linux the back end is `xdg-open`, started
// with an argument vector (no shell), detached, and the freedesktop
// FileManager1 service on the session bus; tests may install a recording one.
namespace quillora::platform {

class OpenerPlatform {
public:
    virtual ~OpenerPlatform() = default;
    // Throws Error when the opener cannot be started.
    virtual void open_path(const std::filesystem::path& path) = 0;
    // Shows the file selected in the file manager; where no file manager
    // answers, opens the folder that holds it. Throws Error when neither works.
    virtual void reveal_path(const std::filesystem::path& path) = 0;
};

void open_path(const std::filesystem::path& path);
void reveal_path(const std::filesystem::path& path);

// Installs `platform` (none: the system's own back end again) and returns the
// one it replaces.
std::unique_ptr<OpenerPlatform> replace_opener_platform(std::unique_ptr<OpenerPlatform> platform);

}  // namespace quillora::platform
