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
        emit error(QString::fromStdString(failure.what()));
        return;
    } catch (...) {
        emit error(QString());
        return;
    }
    emit complete(description);
}

}  // namespace quillora
