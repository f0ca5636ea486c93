#pragma once

#include "models/records.h"
#include "services/question/tools.h"

#include <optional>
#include <string>
#include <vector>

// The instructions of one model request, assembled section by section. Each
// section operation appends zero, one or two sections and returns the
// builder, so the calls chain; `build` joins the sections with blank lines.
namespace quillora {

inline constexpr std::size_t MAX_LISTED_SOURCES = 10;

class SystemPromptBuilder {
public:
    SystemPromptBuilder() = default;

    // The brain's own prompt, or the fixed introduction and the role line.
    SystemPromptBuilder& identity(const Brain& brain);
    // The built-in template's context, when the brain was made from one.
    SystemPromptBuilder& template_context(const Brain& brain);
    SystemPromptBuilder& transcript_note();
    // The offered tools are listed only for a brain with folders.
    SystemPromptBuilder& capabilities(const std::vector<Tool>& tools, bool has_folders = false);
    SystemPromptBuilder& file_tree(const std::optional<std::string>& tree);
    SystemPromptBuilder& file_context(const std::string& content);
    SystemPromptBuilder& citations(const std::optional<std::vector<std::string>>& source_names);
    SystemPromptBuilder& rules();

    std::string build() const;

private:
    std::vector<std::string> _sections;
};

}  // namespace quillora
