#pragma once

#include "core/worker_thread.h"

#include <QString>

#include <string>

namespace quillora {

class TemplateService;

// Writes one web page's description away from the main thread. Each run
// emits exactly one of `complete` and `error`, then ends. The starter
// connects both before `start()` and keeps the thread until `finished`
// (then `deleteLater`), also when it starts another one meanwhile; the
// service must outlive the run.
class UrlScrapeThread : public WorkerThread {
    Q_OBJECT
public:
    // Made without a parent; nothing runs before `start()`.
    UrlScrapeThread(std::string url, TemplateService& template_service);

    const std::string url;  // as given: no scheme is added, nothing is checked here

signals:
    // The model's description, untrimmed; outside text, shown as plain text.
    void complete(const QString& description);
    // The failure's message (the empty text when it carried none).
    void error(const QString& message);

protected:
    void work() override;

private:
    TemplateService& _service;
};

}  // namespace quillora
