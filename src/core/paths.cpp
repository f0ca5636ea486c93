#include "core/paths.h"

#include "core/error.h"

#include <QCoreApplication>

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace quillora::paths {

namespace fs = std::filesystem;

fs::path home_dir() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') throw Error("HOME is not set");
    return fs::path(home);
}

void create_private_dirs(const fs::path& dir) {
    fs::path current;
    for (const auto& part : dir) {
        current /= part;
        if (::mkdir(current.c_str(), 0700) == 0 || errno == EEXIST) continue;
        throw Error("cannot create folder " + current.string() + ": " + std::strerror(errno));
    }
    if (!fs::is_directory(dir)) throw Error("cannot create folder " + dir.string() + ": " + std::strerror(ENOTDIR));
}

void make_private_file(const fs::path& file) {
    if (::chmod(file.c_str(), 0600) != 0) {
        throw Error("cannot restrict " + file.string() + ": " + std::strerror(errno));
    }
}

fs::path app_support_dir() {
    const fs::path dir = home_dir() / "Library" / "Application Support" / "Quillora";
    create_private_dirs(dir);
    return dir;
}

fs::path app_support_subdir(std::string_view name) {
    const fs::path dir = app_support_dir() / fs::path(name);
    create_private_dirs(dir);
    return dir;
}

fs::path executable_dir() {
#if !defined(__linux__)
    if (QCoreApplication::instance() != nullptr) {
        return fs::path(QCoreApplication::applicationDirPath().toStdString());
    }
#endif
    // Where Qt looks on Linux too; read here without the application object,
    // so that any thread may ask while the application is being built.
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) throw Error("cannot find the program's own folder: " + error.message());
    return self.parent_path();
}

}  // namespace quillora::paths
