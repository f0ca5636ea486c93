#include "core/error.h"
#include "models/templates.h"

#include <QTest>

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

}  // namespace

class TestTemplates : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void listing_keeps_declaration_order();
    void find_is_exact_and_reports_absence();
    void get_throws_for_an_unknown_key();
    void every_template_keeps_the_placeholder_rules();
    void texts_are_exact();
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
    QCOMPARE(get_template("standup").questions[4],
             std::string("Where in the codebase is what they're talking about?"));
}

QTEST_GUILESS_MAIN(TestTemplates)
#include "test_templates.moc"
