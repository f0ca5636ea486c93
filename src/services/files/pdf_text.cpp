#include "services/files/pdf_text.h"

#include "core/error.h"
#include "core/shared_library.h"
#include "services/files/pdf_text_module.h"

#include <mutex>

namespace quillora::pdf_text {
namespace {

constexpr std::string_view MODULE = "the PDF reader (libquillora_pdf.so, Poppler)";

// Bound once per process; a failed attempt is tried again by the next PDF.
QuilloraPdfPageTexts module_function() {
    static std::mutex lock;
    static QuilloraPdfPageTexts function = nullptr;
    std::lock_guard guard(lock);
    if (function == nullptr) {
        // The module the build made, then the same name on the loader's search path.
        void* module = shared_library::open_first({QUILLORA_PDF_MODULE, "libquillora_pdf.so"}, MODULE);
        shared_library::bind(module, QUILLORA_PDF_PAGE_TEXTS_SYMBOL, MODULE, function);
    }
    return function;
}

void collect_page(void* context, const char* text, std::size_t length) {
    static_cast<std::vector<std::string>*>(context)->emplace_back(text, length);
}

}  // namespace

std::vector<std::string> page_texts(std::string_view bytes, const std::string& path) {
    const QuilloraPdfPageTexts read_pages = module_function();
    std::vector<std::string> pages;
    int failed_page = 0;
    switch (read_pages(bytes.data(), bytes.size(), collect_page, &pages, &failed_page)) {
        case QUILLORA_PDF_OK:
            return pages;
        case QUILLORA_PDF_PROTECTED:
            throw Error("the PDF is protected: " + path);
        case QUILLORA_PDF_PAGE_FAILED:
            throw Error("cannot read page " + std::to_string(failed_page + 1) + " of " + path);
        case QUILLORA_PDF_UNREADABLE:
            break;
    }
    throw Error("not a readable PDF: " + path);
}

}  // namespace quillora::pdf_text
