#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quillora::testing {

// Writes a PDF with one page per entry, each showing its text on one line;
// an empty text leaves its page blank. Needs the Qt application object.
void write_pdf(const std::filesystem::path& path, const std::vector<std::string>& pages);

}  // namespace quillora::testing
