#pragma once

#include <filesystem>

// Our layer over the system's `open` command: hands a file to the program the
// desktop associates with it. On Linux the back end is `xdg-open`, started
// with an argument vector (no shell), detached: the program neither waits for
// it nor reads its output or exit status.
namespace quillora::platform {

// Throws Error when the opener cannot be started.
void open_path(const std::filesystem::path& path);

}  // namespace quillora::platform
