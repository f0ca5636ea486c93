#pragma once

#include <cstddef>

// The interface of the PDF text module (libquillora_pdf.so), which holds
// the Poppler reader. The program loads it the first time it reads a PDF, so
// Poppler and the image and font libraries beneath it are never loaded for
// work that reads no PDF. The interface is plain C: nothing but bytes and a
// status crosses it.
extern "C" {

enum QuilloraPdfStatus {
    QUILLORA_PDF_OK = 0,
    QUILLORA_PDF_UNREADABLE = 1,   // not a PDF Poppler can open
    QUILLORA_PDF_PROTECTED = 2,    // locked by a password
    QUILLORA_PDF_PAGE_FAILED = 3,  // a page could not be read; its index is given
};

// Called once per page, in page order, with the page's text as UTF-8.
typedef void (*QuilloraPdfPageSink)(void* context, const char* text, std::size_t length);

// Reads the text of every page of the PDF held in `data`. On
// QUILLORA_PDF_PAGE_FAILED, `failed_page` holds the page's index from 0.
typedef QuilloraPdfStatus (*QuilloraPdfPageTexts)(const char* data, std::size_t size, QuilloraPdfPageSink sink,
                                                  void* context, int* failed_page);

#define QUILLORA_PDF_PAGE_TEXTS_SYMBOL "quillora_pdf_page_texts"
}
