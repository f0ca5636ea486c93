#pragma once

#include <string>
#include <string_view>
#include <vector>

// The text of each page of a PDF, read by the PDF text module, which is
// loaded the first time a PDF is read.
namespace quillora::pdf_text {

// The pages' texts in order, one entry per page (empty pages included).
// Throws Error naming `path` when the bytes are no readable PDF, the PDF is
// protected or a page cannot be read, and when the module cannot be loaded.
std::vector<std::string> page_texts(std::string_view bytes, const std::string& path);

}  // namespace quillora::pdf_text
