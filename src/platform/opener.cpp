#include "platform/opener.h"

#include "core/error.h"

#include <QProcess>
#include <QString>
#include <QStringList>

namespace quillora::platform {

namespace {

#ifdef Q_OS_MACOS
constexpr const char* OPEN_COMMAND = "open";
#else
constexpr const char* OPEN_COMMAND = "xdg-open";
#endif

}  // namespace

void open_path(const std::filesystem::path& path) {
    QProcess opener;
    opener.setProgram(QString::fromLatin1(OPEN_COMMAND));
    opener.setArguments({QString::fromStdString(path.string())});
    // A detached child keeps the program's standard streams.
    if (!opener.startDetached()) {
        throw Error(std::string("cannot start ") + OPEN_COMMAND + " for " + path.string());
    }
}

}  // namespace quillora::platform
