#include "core/error.h"
#include "models/templates.h"

#include <QTest>

#include <array>
#include <regex>
#include <set>

using namespace quillora;

namespace {

// Every "{name}" in the text, in order.
std::vector<std::string> placeholders_of(const std::string& text) {
    static const std::regex placeholder(R"(\{([a-z_]+)\})");
    std::vector<std::string> names;
    for (std::sregex_iterator it(text.begin(), text.end(), placeholder), end; it != end; ++it) {
        names.push_back((*it)[1]);
    }
    return names;
}

// Every text of the five templates, as they must be stored: brains keep the
// keys, and the texts reach the user and the model.
const std::array<Template, 5> GOLDEN{{
    {
        .key = "interview",
        .name = "Interview",
        .description = "Evaluate candidates",
        .steps = {{"job_description", "Job Description", "Paste the job description or upload a PDF", "text"},
                  {"resume", "Candidate Resume", "Paste the resume or upload a PDF", "text"},
                  {"company_documents", "Company Documents", "Select a folder with HR docs, policies, etc.", "folder"}},
        .questions = {"What's a good question to ask next based on this conversation?",
                      "Are there any red flags or concerns I should dig into?",
                      "How well does this candidate match the job requirements?", "Summarize this candidate so far",
                      "What company info answers what they just asked?"},
        .system_prompt_template = "You are an expert interviewer helping evaluate a job candidate in real time. "
                                  "Be concise, actionable, and specific.\n\n{job_description}\n\n{resume}",
        .system_context = "You are helping an interviewer evaluate a job candidate in real time. Focus on assessing "
                          "role fit, identifying red flags, and suggesting follow-up questions based on what the "
                          "candidate says.",
    },
    {
        .key = "standup",
        .name = "Stand-up",
        .description = "Stay sharp in standups",
        .steps = {{"codebase", "Codebase", "Select your project folder(s) to scan", "folder"},
                  {"project_docs", "Project Docs", "Select a folder with specs, tickets, or notes", "folder"}},
        .questions = {"What's the technical context for what they just mentioned?",
                      "Are there any blockers or dependencies I should know about?",
                      "How long would that realistically take?", "What should I ask to get more clarity?",
                      "Where in the codebase is what they're talking about?"},
        .system_prompt_template = "You are a technical assistant with deep knowledge of the codebase and project docs. "
                                  "Provide code-level insights, reference specific files, estimate timelines, and "
                                  "help ask smart follow-up questions. Technical but concise.",
        .system_context = "You are helping a developer during a team standup meeting. Reference specific files and "
                          "code when possible. Provide technical insights and help track action items.",
    },
    {
        .key = "sales_call",
        .name = "Sales Call",
        .description = "Close deals faster",
        .steps = {{"product_description", "Product Description", "Describe your product or generate from a URL",
                   "text_with_url"},
                  {"prospect_profile", "Prospect Profile", "Describe who you're selling to or generate from a URL",
                   "text_with_url"},
                  {"supporting_documents", "Supporting Documents",
                   "Select a folder with contracts, case studies, pricing sheets, etc.", "folder"}},
        .questions = {"How does our product solve what they just mentioned?",
                      "What objection are they raising and how should I handle it?",
                      "What's an outside-the-box angle to try here?", "What should I say next to move this forward?",
                      "Summarize where we stand in this deal"},
        .system_prompt_template = "You are a sales coach helping close a deal in real time. Be strategic, persuasive, "
                                  "and honest.\n\n{product_description}\n\n{prospect_profile}",
        .system_context = "You are coaching a salesperson during a live customer call. Focus on objection handling, "
                          "identifying buying signals, and suggesting closing strategies.",
    },
    {
        .key = "live_debate",
        .name = "Live Debate",
        .description = "Win the argument",
        .steps = {{"topic", "Topic", "What's being debated?", "text"},
                  {"position", "Your Position", "What's your stance and why?", "text"},
                  {"research", "Research", "Select files or a folder with supporting evidence", "folder"}},
        .questions = {"Counter their last argument", "Is what they just said accurate?",
                      "What's my strongest point right now?", "What weak points do they have?",
                      "Summarize the debate so far"},
        .system_prompt_template = "You are a sharp debate coach. You know the topic, understand the position, and "
                                  "have the research ready. Suggest counterarguments, fact-check claims, identify "
                                  "logical weaknesses, and recommend powerful responses. Quick and decisive."
                                  "\n\n{topic}\n\n{position}",
        .system_context = "You are coaching a debater during a live debate. Fact-check claims in real time, identify "
                          "logical fallacies, and suggest counterarguments.",
    },
    {
        .key = "lecture",
        .name = "Lecture",
        .description = "Learn more in class",
        .steps = {{"course_materials", "Course Materials", "Select a folder with slides, syllabi, textbooks, etc.",
                   "folder"},
                  // An em dash (U+2014), in UTF-8.
                  {"notes", "Your Notes",
                   "Anything you want to add \xe2\x80\x94 topic, what you're struggling with, etc.", "text"}},
        .questions = {"Explain what they just said in simpler terms",
                      "How does this connect to what was covered earlier?", "What's a good question to ask about this?",
                      "Summarize the lecture so far", "What should I write down from that?"},
        .system_prompt_template = "You are a tutor helping a student during a live lecture. Be concise and clear."
                                  "\n\n{notes}",
        .system_context = "You are helping a student understand a lecture in real time. Simplify concepts, connect "
                          "ideas, and suggest questions.",
    },
}};

}  // namespace

class TestTemplates : public QObject {
    Q_OBJECT

private slots:
    void listing_keeps_declaration_order();
    void find_is_exact_and_reports_absence();
    void get_throws_for_an_unknown_key();
    void every_template_keeps_the_placeholder_rules();
    void texts_are_exact();
    void every_text_of_every_template_is_as_stored_data();
    void every_text_of_every_template_is_as_stored();
};

void TestTemplates::listing_keeps_declaration_order() {
    std::vector<std::string> keys;
    for (const Template& t : list_templates()) keys.push_back(t.key);
    QCOMPARE(keys, (std::vector<std::string>{"interview", "standup", "sales_call", "live_debate", "lecture"}));
}

void TestTemplates::find_is_exact_and_reports_absence() {
    QCOMPARE(find_template("lecture"), &TEMPLATES[4]);
    QVERIFY(find_template("Interview") == nullptr);
    QVERIFY(find_template("") == nullptr);
    QVERIFY(find_template(std::nullopt) == nullptr);
    QVERIFY(find_template("sales") == nullptr);
}

void TestTemplates::get_throws_for_an_unknown_key() {
    QCOMPARE(get_template("standup").name, std::string("Stand-up"));
    QVERIFY_THROWS_EXCEPTION(KeyError, get_template("nope"));
}

void TestTemplates::every_template_keeps_the_placeholder_rules() {
    for (const Template& t : TEMPLATES) {
        QCOMPARE(t.questions.size(), std::size_t{5});
        std::set<std::string> keys;
        std::vector<std::string> text_steps;
        for (const TemplateStep& step : t.steps) {
            QVERIFY2(keys.insert(step.key).second, step.key.c_str());
            QVERIFY(step.input_type == "text" || step.input_type == "folder" || step.input_type == "text_with_url");
            if (step.input_type != "folder") text_steps.push_back(step.key);
        }
        // Each text step has exactly one placeholder, in step order, each after two
        // line feeds, and nothing follows the last one; folder steps have none.
        QCOMPARE(placeholders_of(t.system_prompt_template), text_steps);
        std::string expected_tail;
        for (const std::string& key : text_steps) expected_tail += "\n\n{" + key + "}";
        const std::string& prompt = t.system_prompt_template;
        QVERIFY(prompt.size() > expected_tail.size());
        QCOMPARE(prompt.substr(prompt.size() - expected_tail.size()), expected_tail);
        QVERIFY(prompt.substr(0, prompt.size() - expected_tail.size()).find('{') == std::string::npos);
        QVERIFY(!t.system_context.empty());
    }
}

void TestTemplates::texts_are_exact() {
    const Template& lecture = get_template("lecture");
    QCOMPARE(lecture.steps[1].description,
             std::string("Anything you want to add \xe2\x80\x94 topic, what you're struggling with, etc."));
    QCOMPARE(lecture.system_prompt_template,
             std::string("You are a tutor helping a student during a live lecture. Be concise and clear.\n\n{notes}"));
    const Template& interview = get_template("interview");
    QCOMPARE(interview.steps[2], (TemplateStep{"company_documents", "Company Documents",
                                               "Select a folder with HR docs, policies, etc.", "folder"}));
    QCOMPARE(interview.questions[0], std::string("What's a good question to ask next based on this conversation?"));
    QCOMPARE(get_template("sales_call").steps[0].input_type, std::string("text_with_url"));
    QCOMPARE(get_template("live_debate").description, std::string("Win the argument"));
    QVERIFY(placeholders_of(get_template("standup").system_prompt_template).empty());
    QCOMPARE(get_template("standup").questions[4], std::string("Where in the codebase is what they're talking about?"));
}

void TestTemplates::every_text_of_every_template_is_as_stored_data() {
    QTest::addColumn<int>("position");
    for (std::size_t i = 0; i < GOLDEN.size(); ++i) {
        QTest::newRow(GOLDEN[i].key.c_str()) << static_cast<int>(i);
    }
}

void TestTemplates::every_text_of_every_template_is_as_stored() {
    QFETCH(int, position);
    const Template& expected = GOLDEN[static_cast<std::size_t>(position)];
    const Template& actual = list_templates()[static_cast<std::size_t>(position)];
    QCOMPARE(actual.key, expected.key);
    QCOMPARE(actual.name, expected.name);
    QCOMPARE(actual.description, expected.description);
    QCOMPARE(actual.steps.size(), expected.steps.size());
    for (std::size_t i = 0; i < expected.steps.size(); ++i) {
        QCOMPARE(actual.steps[i].key, expected.steps[i].key);
        QCOMPARE(actual.steps[i].label, expected.steps[i].label);
        QCOMPARE(actual.steps[i].description, expected.steps[i].description);
        QCOMPARE(actual.steps[i].input_type, expected.steps[i].input_type);
    }
    QCOMPARE(actual.questions, expected.questions);
    QCOMPARE(actual.system_prompt_template, expected.system_prompt_template);
    QCOMPARE(actual.system_context, expected.system_context);
    QVERIFY(actual == expected);
    QCOMPARE(&get_template(expected.key), &actual);
}

QTEST_GUILESS_MAIN(TestTemplates)
#include "test_templates.moc"
