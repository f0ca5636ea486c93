#pragma once

#include "models/records.h"
#include "models/templates.h"
#include "services/brains/html.h"
#include "services/database/brain_repository.h"
#include "services/database/question_repository.h"
#include "services/database/resource_repository.h"

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace quillora {

namespace llm {
class LLMService;
}

// The answers the template wizard collected: a step's key to its answer (the
// text typed, read from a PDF or generated, or the chosen folder's path).
// A step without an entry is unanswered.
using StepValues = std::map<std::string, std::string>;

// The web-page description.
inline constexpr const char* PAGE_USER_AGENT = "Quillora/1.0";
// The most characters (code points) of a page's text that reach the model.
inline constexpr std::size_t PAGE_TEXT_LIMIT = 8000;
inline constexpr const char* PAGE_DESCRIPTION_PROMPT =
    "Based on the following webpage content, write a clean, concise description of the product or company. "
    "Focus on what they do, who they serve, and their key value proposition. Write 2-3 short paragraphs. "
    "No markdown formatting.";

// How far the page fetch goes before it gives up.
struct PageFetchLimits {
    // Bounds the connection attempt and each wait for data.
    std::chrono::milliseconds wait = std::chrono::seconds(10);
    // Bounds the whole fetch, so a page that trickles in forever still ends.
    std::chrono::milliseconds deadline = std::chrono::seconds(30);
    long long max_body_bytes = 5LL * 1024 * 1024;
};

// Collects the visible text of one HTML page: every run of text outside
// script and style elements, as the tokenizer reports it. One extractor
// serves one page.
class TextExtractor : public html::TokenHandler {
public:
    // Tokenizes the whole page in one piece.
    void feed(std::string_view page);
    // The runs joined with one blank between each two; nothing trimmed or
    // collapsed.
    std::string get_text() const;

    void handle_starttag(const std::string& tag, const html::Attributes& attributes) override;
    void handle_endtag(const std::string& tag) override;
    void handle_data(const std::string& data) override;

private:
    std::vector<std::string> _parts;  // kept runs, in document order
    bool _skip = false;               // inside a script or style element (a flag, not a depth)
};

// Turns a built-in template and the wizard's answers into a stored brain, and
// writes a product or company description from a web page.
class TemplateService {
public:
    // Builds the three repositories on `db` and keeps `llm_service` (shared,
    // owned by the application; may be null, and then only the web-page
    // description fails). Touches no table.
    explicit TemplateService(database::Database& db, llm::LLMService* llm_service = nullptr,
                             PageFetchLimits page_limits = {});

    // Stores the brain (named after the template, its prompt filled from the
    // answers), the template's questions at positions 0 to 4 and one pending
    // folder resource, linked to the brain, per answered folder step, in step
    // order; returns the stored brain. Every row commits on its own, so a
    // storage failure part-way keeps what was stored. A key that names no
    // template throws KeyError before anything is stored. Main thread.
    Brain create_brain_from_template(const std::string& template_key, const StepValues& step_values = {});

    // Fetches the page (http and https only, redirects followed within them),
    // takes its visible text, cuts it to PAGE_TEXT_LIMIT code points and asks
    // the model for a description, returned as the model wrote it. Blocks:
    // meant for a worker thread. Throws on any failure: a refused address, the
    // network, a time-out, an error status, a page beyond the size limit, the
    // model call, or no language-model service.
    std::string generate_from_url(const std::string& url);

private:
    // Replaces each step's "{key}", in step order, by its answer or by the
    // empty text; later steps' placeholders inside earlier answers are
    // replaced too.
    static std::string _build_system_prompt(const Template& tmpl, const StepValues& step_values);

    database::BrainRepository _brain_repo;
    database::QuestionRepository _question_repo;
    database::ResourceRepository _resource_repo;
    llm::LLMService* _llm;
    PageFetchLimits _page_limits;
};

}  // namespace quillora
