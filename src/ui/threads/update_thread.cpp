#include "ui/threads/update_thread.h"

#include <exception>

namespace quillora {

UpdateCheckThread::UpdateCheckThread(const Updater& updater) : updater(updater) {}

void UpdateCheckThread::work() {
    QVariantMap result;
    try {
        result = updater.check_for_updates();
    } catch (const std::exception&) {
        // No network, or the update file could not be read: there is simply
        // no offer this time. Not a fault of the program, so no report.
        return;
    }
    if (result.value("available").toBool()) emit update_available(result);
}

UpdateDownloadThread::UpdateDownloadThread(const Updater& updater, QString url, std::optional<std::string> sha256)
    : updater(updater), url(std::move(url)), sha256(std::move(sha256)) {}

void UpdateDownloadThread::work() {
    std::string path;
    try {
        path = updater.download_update(url.toStdString(), {}, sha256);
    } catch (const std::exception& error) {
        emit download_failed(QString::fromStdString(error.what()));
        return;
    }
    emit download_finished(QString::fromStdString(path));
}

}  // namespace quillora
