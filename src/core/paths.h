#pragma once

#include <filesystem>
#include <string_view>

// The one place that knows where the program keeps its data. Everything lives
// under the application-support folder, "~/Library/Application Support/Quillora"
// (the same path on Linux). Folders are created 0700 and files 0600: they hold
// the user's conversations.
namespace quillora::paths {

// The user's home folder, from HOME.
std::filesystem::path home_dir();

// The application-support folder, created (with its parents) if missing.
std::filesystem::path app_support_dir();

// A folder below the application-support folder ("models", "recordings"),
// created if missing.
std::filesystem::path app_support_subdir(std::string_view name);

// The folder that holds the running executable.
std::filesystem::path executable_dir();

// Creates the folder and its missing parents with mode 0700. An existing folder
// is left as it is. Throws Error when it cannot be created.
void create_private_dirs(const std::filesystem::path& dir);

// Restricts an existing file to its owner (0600).
void make_private_file(const std::filesystem::path& file);

}  // namespace quillora::paths
