#include "ui/threads/url_scrape_thread.h"

#include "services/brains/template_service.h"

#include <exception>

namespace quillora {

UrlScrapeThread::UrlScrapeThread(std::string url, TemplateService& template_service)
    : url(std::move(url)), _service(template_service) {}

void UrlScrapeThread::work() {
    QString description;
    try {
        description = QString::fromStdString(_service.generate_from_url(url));
    } catch (const std::exception& failure) {
        Q_EMIT error(QString::fromStdString(failure.what()));
        return;
    } catch (...) {
        Q_EMIT error(QString());
        return;
    }
    Q_EMIT complete(description);
}

}  // namespace quillora
