#pragma once

#include "core/worker_thread.h"
#include "services/updater.h"

#include <QString>

#include <functional>
#include <string>

namespace quillora {

// One model download away from the main thread. Every `progress` of the job
// arrives before its `download_finished`, which is the job's last act and
// carries the outcome: (true, "") or (false, the failure's message). A
// download of a model that another worker is fetching already shares that
// download's progress and outcome.
class ModelDownloadThread : public WorkerThread {
    Q_OBJECT
public:
    using DownloadFn = std::function<void(const std::string& dest_dir, const ProgressCallback& progress)>;

    // Without `download_fn` the worker runs `updater.download_models`.
    ModelDownloadThread(const Updater& updater, std::string dest_dir, DownloadFn download_fn = {});

    const Updater updater;  // holds nothing, so a copy serves as well
    const std::string dest_dir;

signals:
    // Counts beyond the range of int (archives of 2 GiB and more) are capped.
    void progress(int percent, int downloaded, int total);
    void download_finished(bool success, const QString& error);

protected:
    void work() override;

private:
    DownloadFn _download_fn;
};

}  // namespace quillora
