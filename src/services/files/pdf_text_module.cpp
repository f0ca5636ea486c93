// The PDF text module: Poppler behind the plain interface of
// pdf_text_module.h. Nothing may escape it as an exception.
#include "services/files/pdf_text_module.h"

#include <poppler-qt6.h>

#include <QByteArray>
#include <QRectF>

extern "C" __attribute__((visibility("default"))) QuilloraPdfStatus quillora_pdf_page_texts(
    const char* data, std::size_t size, QuilloraPdfPageSink sink, void* context, int* failed_page) {
    try {
        const auto document = Poppler::Document::loadFromData(QByteArray(data, static_cast<qsizetype>(size)));
        if (!document) return QUILLORA_PDF_UNREADABLE;
        if (document->isLocked()) return QUILLORA_PDF_PROTECTED;
        const int pages = document->numPages();
        for (int index = 0; index < pages; ++index) {
            const auto page = document->page(index);
            if (!page) {
                *failed_page = index;
                return QUILLORA_PDF_PAGE_FAILED;
            }
            const QByteArray text = page->text(QRectF()).toUtf8();
            sink(context, text.constData(), static_cast<std::size_t>(text.size()));
        }
        return QUILLORA_PDF_OK;
    } catch (...) {
        return QUILLORA_PDF_UNREADABLE;
    }
}
