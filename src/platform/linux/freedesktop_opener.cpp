#include "platform/linux/freedesktop_opener.h"

#include "core/error.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace quillora::platform::freedesktop {

namespace {

namespace fs = std::filesystem;

const QString FILE_MANAGER_SERVICE = QStringLiteral("org.freedesktop.FileManager1");
const QString FILE_MANAGER_PATH = QStringLiteral("/org/freedesktop/FileManager1");
const QString FILE_MANAGER_INTERFACE = QStringLiteral("org.freedesktop.FileManager1");
// Long enough for the bus to start a file manager that is not running yet.
constexpr int SHOW_ITEMS_TIMEOUT_MS = 5000;

QString to_qstring(const fs::path& path) { return QString::fromStdString(path.string()); }

// Always absolute: a relative name that starts with "-" would read as an
// option of xdg-open.
fs::path absolute_path(const fs::path& path) { return fs::absolute(path).lexically_normal(); }

class FreedesktopOpener : public OpenerPlatform {
public:
    void open_path(const fs::path& path) override {
        const fs::path target = absolute_path(path);
        QProcess opener;
        opener.setProgram(QStringLiteral("xdg-open"));
        opener.setArguments({to_qstring(target)});
        // A detached child keeps the program's standard streams.
        if (!opener.startDetached()) throw Error("cannot start xdg-open for " + target.string());
    }

    void reveal_path(const fs::path& path) override {
        const fs::path target = absolute_path(path);
        if (show_in_file_manager(target)) return;
        open_path(target.parent_path());
    }

private:
    // True when a file manager on the session bus took the request.
    static bool show_in_file_manager(const fs::path& target) {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) return false;
        QDBusMessage call = QDBusMessage::createMethodCall(FILE_MANAGER_SERVICE, FILE_MANAGER_PATH,
                                                           FILE_MANAGER_INTERFACE, QStringLiteral("ShowItems"));
        const QString uri = QUrl::fromLocalFile(to_qstring(target)).toString(QUrl::FullyEncoded);
        call << QStringList{uri} << QString();  // the URIs, then an empty startup id
        return bus.call(call, QDBus::Block, SHOW_ITEMS_TIMEOUT_MS).type() == QDBusMessage::ReplyMessage;
    }
};

}  // namespace

std::unique_ptr<OpenerPlatform> make_opener_platform() { return std::make_unique<FreedesktopOpener>(); }

}  // namespace quillora::platform::freedesktop
