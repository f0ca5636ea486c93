#include "services/brains/template_service.h"

#include "core/error.h"
#include "core/text.h"
#include "services/http/http_client.h"
#include "services/llm/service.h"

namespace quillora {

namespace {

constexpr const char* FOLDER_STEP = "folder";

// Every occurrence of `from`, left to right; the inserted text is not searched again.
std::string replace_all(const std::string& text, const std::string& from, const std::string& to) {
    std::string out;
    std::size_t start = 0;
    for (std::size_t found = text.find(from); found != std::string::npos; found = text.find(from, start)) {
        out.append(text, start, found - start);
        out += to;
        start = found + from.size();
    }
    out.append(text, start);
    return out;
}

}  // namespace

// ---- visible text of a page ----

void TextExtractor::feed(std::string_view page) { html::tokenize(page, *this); }

std::string TextExtractor::get_text() const {
    std::string text;
    for (std::size_t i = 0; i < _parts.size(); ++i) {
        if (i > 0) text += ' ';
        text += _parts[i];
    }
    return text;
}

void TextExtractor::handle_starttag(const std::string& tag, const html::Attributes&) {
    if (tag == "script" || tag == "style") _skip = true;
}

void TextExtractor::handle_endtag(const std::string& tag) {
    if (tag == "script" || tag == "style") _skip = false;
}

void TextExtractor::handle_data(const std::string& data) {
    if (!_skip) _parts.push_back(data);
}

// ---- the service ----

TemplateService::TemplateService(database::Database& db, llm::LLMService* llm_service, PageFetchLimits page_limits)
    : _brain_repo(db), _question_repo(db), _resource_repo(db), _llm(llm_service), _page_limits(page_limits) {}

Brain TemplateService::create_brain_from_template(const std::string& template_key, const StepValues& step_values) {
    const Template& tmpl = get_template(template_key);
    const Brain brain = _brain_repo.create(Brain{
        .name = tmpl.name,
        .template_type = tmpl.key,
        .system_prompt = _build_system_prompt(tmpl, step_values),
    });

    for (std::size_t position = 0; position < tmpl.questions.size(); ++position) {
        _question_repo.create(Question{
            .brain_id = brain.id,
            .text = tmpl.questions[position],
            .position = static_cast<std::int64_t>(position),
        });
    }

    for (const TemplateStep& step : tmpl.steps) {
        if (step.input_type != FOLDER_STEP) continue;
        const auto answer = step_values.find(step.key);
        if (answer == step_values.end()) continue;
        const Resource folder = _resource_repo.create(Resource{
            .resource_type = ResourceType::FOLDER,
            .name = step.label,
            .path = answer->second,
        });
        _resource_repo.link_to_brain(folder.id, brain.id);
    }
    return brain;
}

std::string TemplateService::_build_system_prompt(const Template& tmpl, const StepValues& step_values) {
    std::string prompt = tmpl.system_prompt_template;
    for (const TemplateStep& step : tmpl.steps) {
        const std::string placeholder = "{" + step.key + "}";
        if (prompt.find(placeholder) == std::string::npos) continue;
        const auto answer = step_values.find(step.key);
        prompt = replace_all(prompt, placeholder, answer == step_values.end() ? std::string() : answer->second);
    }
    return prompt;
}

std::string TemplateService::generate_from_url(const std::string& url) {
    if (_llm == nullptr) throw Error("no language-model service is available to write the description");

    http::Response response(http::Request{
        .url = url,
        .headers = {{"User-Agent", PAGE_USER_AGENT}},
        .idle_timeout = _page_limits.wait,
        .deadline = _page_limits.deadline,
        .max_body_bytes = _page_limits.max_body_bytes,
    });
    response.raise_for_status();
    const std::string page = html::decode_page(response.read_all(), response.header("Content-Type"));

    TextExtractor extractor;
    extractor.feed(page);
    const std::string page_text = text::slice(extractor.get_text(), 0, PAGE_TEXT_LIMIT);

    const llm::Message message{.role = "user", .content = page_text};
    return _llm->complete({message}, std::string(PAGE_DESCRIPTION_PROMPT)).text;
}

}  // namespace quillora
