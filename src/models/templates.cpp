#include "models/templates.h"

#include "core/error.h"

namespace quillora {

const std::array<Template, 5> TEMPLATES{{
    {
        .key = "interview",
        .name = "Interview",
        .description = "Evaluate candidates",
        .steps =
            {
                {"job_description", "Job Description", "Paste the job description or upload a PDF", "text"},
                {"resume", "Candidate Resume", "Paste the resume or upload a PDF", "text"},
                {"company_documents", "Company Documents", "Select a folder with HR docs, policies, etc.", "folder"},
            },
        .questions =
            {
                "What's a good question to ask next based on this conversation?",
                "Are there any red flags or concerns I should dig into?",
                "How well does this candidate match the job requirements?",
                "Summarize this candidate so far",
                "What company info answers what they just asked?",
            },
        .system_prompt_template = "You are an expert interviewer helping evaluate a job candidate in real time. "
                                  "Be concise, actionable, and specific.\n\n{job_description}\n\n{resume}",
        .system_context = "You are helping an interviewer evaluate a job candidate in real time. Focus on "
                          "assessing role fit, identifying red flags, and suggesting follow-up questions based "
                          "on what the candidate says.",
    },
    {
        .key = "standup",
        .name = "Stand-up",
        .description = "Stay sharp in standups",
        .steps =
            {
                {"codebase", "Codebase", "Select your project folder(s) to scan", "folder"},
                {"project_docs", "Project Docs", "Select a folder with specs, tickets, or notes", "folder"},
            },
        .questions =
            {
                "What's the technical context for what they just mentioned?",
                "Are there any blockers or dependencies I should know about?",
                "How long would that realistically take?",
                "What should I ask to get more clarity?",
                "Where in the codebase is what they're talking about?",
            },
        .system_prompt_template = "You are a technical assistant with deep knowledge of the codebase and project "
                                  "docs. Provide code-level insights, reference specific files, estimate "
                                  "timelines, and help ask smart follow-up questions. Technical but concise.",
        .system_context = "You are helping a developer during a team standup meeting. Reference specific files "
                          "and code when possible. Provide technical insights and help track action items.",
    },
    {
        .key = "sales_call",
        .name = "Sales Call",
        .description = "Close deals faster",
        .steps =
            {
                {"product_description", "Product Description", "Describe your product or generate from a URL",
                 "text_with_url"},
                {"prospect_profile", "Prospect Profile", "Describe who you're selling to or generate from a URL",
                 "text_with_url"},
                {"supporting_documents", "Supporting Documents",
                 "Select a folder with contracts, case studies, pricing sheets, etc.", "folder"},
            },
        .questions =
            {
                "How does our product solve what they just mentioned?",
                "What objection are they raising and how should I handle it?",
                "What's an outside-the-box angle to try here?",
                "What should I say next to move this forward?",
                "Summarize where we stand in this deal",
            },
        .system_prompt_template = "You are a sales coach helping close a deal in real time. Be strategic, "
                                  "persuasive, and honest.\n\n{product_description}\n\n{prospect_profile}",
        .system_context = "You are coaching a salesperson during a live customer call. Focus on objection "
                          "handling, identifying buying signals, and suggesting closing strategies.",
    },
    {
        .key = "live_debate",
        .name = "Live Debate",
        .description = "Win the argument",
        .steps =
            {
                {"topic", "Topic", "What's being debated?", "text"},
                {"position", "Your Position", "What's your stance and why?", "text"},
                {"research", "Research", "Select files or a folder with supporting evidence", "folder"},
            },
        .questions =
            {
                "Counter their last argument",
                "Is what they just said accurate?",
                "What's my strongest point right now?",
                "What weak points do they have?",
                "Summarize the debate so far",
            },
        .system_prompt_template = "You are a sharp debate coach. You know the topic, understand the position, and "
                                  "have the research ready. Suggest counterarguments, fact-check claims, identify "
                                  "logical weaknesses, and recommend powerful responses. Quick and decisive."
                                  "\n\n{topic}\n\n{position}",
        .system_context = "You are coaching a debater during a live debate. Fact-check claims in real time, "
                          "identify logical fallacies, and suggest counterarguments.",
    },
    {
        .key = "lecture",
        .name = "Lecture",
        .description = "Learn more in class",
        .steps =
            {
                {"course_materials", "Course Materials", "Select a folder with slides, syllabi, textbooks, etc.",
                 "folder"},
                {"notes", "Your Notes", "Anything you want to add — topic, what you're struggling with, etc.", "text"},
            },
        .questions =
            {
                "Explain what they just said in simpler terms",
                "How does this connect to what was covered earlier?",
                "What's a good question to ask about this?",
                "Summarize the lecture so far",
                "What should I write down from that?",
            },
        .system_prompt_template = "You are a tutor helping a student during a live lecture. Be concise and clear."
                                  "\n\n{notes}",
        .system_context = "You are helping a student understand a lecture in real time. Simplify concepts, "
                          "connect ideas, and suggest questions.",
    },
}};

const Template* find_template(std::optional<std::string_view> key) {
    if (!key) return nullptr;
    for (const Template& candidate : TEMPLATES) {
        if (candidate.key == *key) return &candidate;
    }
    return nullptr;
}

const Template& get_template(std::string_view key) {
    if (const Template* found = find_template(key)) return *found;
    throw KeyError("no built-in template '" + std::string(key) + "'");
}

const std::array<Template, 5>& list_templates() { return TEMPLATES; }

}  // namespace quillora
