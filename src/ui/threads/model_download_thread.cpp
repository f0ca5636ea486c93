#include "ui/threads/model_download_thread.h"

#include <algorithm>
#include <climits>
#include <exception>

namespace quillora {

namespace {

int capped(long long count) { return static_cast<int>(std::clamp<long long>(count, INT_MIN, INT_MAX)); }

}  // namespace

ModelDownloadThread::ModelDownloadThread(const Updater& updater, std::string dest_dir, DownloadFn download_fn)
    : updater(updater), dest_dir(std::move(dest_dir)), _download_fn(std::move(download_fn)) {
    if (!_download_fn) {
        _download_fn = [this](const std::string& dest, const ProgressCallback& report) {
            this->updater.download_models(dest, report);
        };
    }
}

void ModelDownloadThread::work() {
    QString failure;
    try {
        _download_fn(dest_dir, [this](int percent, long long downloaded, long long total) {
            emit progress(percent, capped(downloaded), capped(total));
        });
    } catch (const std::exception& error) {
        failure = QString::fromStdString(error.what());
        if (failure.isEmpty()) failure = QStringLiteral("the model download failed");
    } catch (...) {
        failure = QStringLiteral("the model download failed");
    }
    emit download_finished(failure.isEmpty(), failure);
}

}  // namespace quillora
