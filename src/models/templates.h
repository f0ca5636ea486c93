#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The five built-in brain templates. Constant data: read from any thread
// without a lock, never changed at run time.
namespace quillora {

struct TemplateStep {
    std::string key;          // "{key}" is the step's placeholder in the system prompt
    std::string label;        // title; also the name of a folder resource made from it
    std::string description;  // one-line hint
    std::string input_type;   // "text", "folder" or "text_with_url"

    bool operator==(const TemplateStep&) const = default;
};

struct Template {
    std::string key;  // stored as the template type of every brain made from it
    std::string name;
    std::string description;
    std::vector<TemplateStep> steps;
    std::vector<std::string> questions;
    std::string system_prompt_template;
    std::string system_context;

    bool operator==(const Template&) const = default;
};

// In declaration order: interview, standup, sales_call, live_debate, lecture.
extern const std::array<Template, 5> TEMPLATES;

// The template filed under `key` (exact, case-sensitive), or nullptr.
const Template* find_template(std::optional<std::string_view> key);

// The template filed under `key`; throws KeyError when there is none.
const Template& get_template(std::string_view key);

// All templates in table order.
const std::array<Template, 5>& list_templates();

}  // namespace quillora
