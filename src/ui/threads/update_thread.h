#pragma once

#include "core/worker_thread.h"
#include "services/updater.h"

#include <QString>
#include <QVariantMap>

#include <optional>
#include <string>

namespace quillora {

// The one update check of a program start. Emits `update_available` only for
// an offer; a check without one, or one that fails (no network, a server
// error, an unreadable update file), emits nothing and reports nothing.
class UpdateCheckThread : public WorkerThread {
    Q_OBJECT
public:
    explicit UpdateCheckThread(const Updater& updater);

    const Updater updater;  // holds nothing, so a copy serves as well

signals:
    void update_available(const QVariantMap& info);

protected:
    void work() override;
};

// Downloads the offered disk image once. `download_finished` carries the
// saved image's path; a failed download (or an image that does not match the
// offer's "sha256") emits `download_failed` with the reason instead, so the
// settings page can offer the download again.
class UpdateDownloadThread : public WorkerThread {
    Q_OBJECT
public:
    UpdateDownloadThread(const Updater& updater, QString url, std::optional<std::string> sha256 = std::nullopt);

    const Updater updater;  // holds nothing, so a copy serves as well
    const QString url;
    const std::optional<std::string> sha256;

signals:
    void download_finished(const QString& path);
    void download_failed(const QString& message);

protected:
    void work() override;
};

}  // namespace quillora
