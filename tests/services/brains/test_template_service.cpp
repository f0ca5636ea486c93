#include "services/brains/template_service.h"

#include "core/error.h"
#include "core/json.h"
#include "core/text.h"
#include "services/database/brain_repository.h"
#include "services/database/question_repository.h"
#include "services/database/resource_repository.h"
#include "services/llm/service.h"
#include "services/secrets.h"
#include "support/http_test_server.h"
#include "support/responses_stream.h"
#include "support/temp_database.h"

#include <QtTest>

#include <algorithm>
#include <utility>

using namespace std::chrono_literals;
using quillora::Brain;
using quillora::IndexStatus;
using quillora::Json;
using quillora::PageFetchLimits;
using quillora::Resource;
using quillora::ResourceType;
using quillora::StepValues;
using quillora::TemplateService;
using quillora::TextExtractor;
using quillora::testing::closed_port;
using quillora::testing::HttpTestServer;
using quillora::testing::RecordedRequest;
using quillora::testing::ScriptedResponse;
using quillora::testing::TempDatabase;
namespace responses = quillora::testing::responses;

// A folder resource as expected: its name and its path.
using Folders = std::vector<std::pair<std::string, std::string>>;
using Scripts = std::vector<ScriptedResponse>;

Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(StepValues)
Q_DECLARE_METATYPE(Folders)
Q_DECLARE_METATYPE(Scripts)
Q_DECLARE_METATYPE(PageFetchLimits)

namespace {

const std::string INTERVIEW =
    "You are an expert interviewer helping evaluate a job candidate in real time. Be concise, actionable, and "
    "specific.";
const std::string STANDUP =
    "You are a technical assistant with deep knowledge of the codebase and project docs. Provide code-level "
    "insights, reference specific files, estimate timelines, and help ask smart follow-up questions. Technical but "
    "concise.";
const std::string SALES =
    "You are a sales coach helping close a deal in real time. Be strategic, persuasive, and honest.";
const std::string DEBATE =
    "You are a sharp debate coach. You know the topic, understand the position, and have the research ready. "
    "Suggest counterarguments, fact-check claims, identify logical weaknesses, and recommend powerful responses. "
    "Quick and decisive.";
const std::string LECTURE = "You are a tutor helping a student during a live lecture. Be concise and clear.";

const std::string DESCRIPTION_PROMPT =
    "Based on the following webpage content, write a clean, concise description of the product or company. Focus "
    "on what they do, who they serve, and their key value proposition. Write 2-3 short paragraphs. No markdown "
    "formatting.";

// What the model answers: blanks and line breaks around it stay.
const std::string DESCRIPTION = "\n  Acme sells anvils to coyotes.  \n";

constexpr long long FIVE_MIB = 5LL * 1024 * 1024;

std::int64_t count(TempDatabase& temp, const std::string& table) {
    return temp.value("SELECT COUNT(*) FROM " + table).as_integer();
}

std::string replace_placeholder(std::string text, const std::string& placeholder, const std::string& value) {
    const std::size_t at = text.find(placeholder);
    if (at != std::string::npos) text.replace(at, placeholder.size(), value);
    return text;
}

std::string paragraph(const std::string& body) { return "<p>" + body + "</p>"; }

// A database, a page server and a scripted model server with the service
// wired to them as the application controller wires it.
struct DescriptionRig {
    explicit DescriptionRig(PageFetchLimits limits = {}, std::optional<ScriptedResponse> model_answer = std::nullopt)
        : service(temp.db(), &llm, limits) {
        ScriptedResponse answer = model_answer.value_or(responses::complete_answer(DESCRIPTION));
        answer.repeat = true;
        model.add(answer);
    }

    // The one request the model server received, as JSON.
    Json model_request() const {
        const auto requests = model.requests();
        if (requests.size() != 1) throw quillora::Error("the model got " + std::to_string(requests.size()) + " calls");
        if (requests[0].method != "POST" || requests[0].target != "/v1/responses") {
            throw quillora::Error("unexpected model request " + requests[0].method + " " + requests[0].target);
        }
        return quillora::json::loads(requests[0].body);
    }

    // The text of the one user message the model received.
    std::string user_content() const {
        const Json input = model_request().at("input");
        if (input.size() != 1 || input[0].at("role") != "user") throw quillora::Error("not one user message");
        return input[0].at("content").get<std::string>();
    }

    TempDatabase temp;
    HttpTestServer pages;
    HttpTestServer model;
    quillora::llm::LLMService llm{nullptr, quillora::secrets(), model.url("/v1")};
    TemplateService service;
};

}  // namespace

class TestTemplateService : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY2(qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"),
                 "run through scripts/test, which starts the Secret Service the model call reads its key from");
    }

    // ---- brains from templates ----

    void a_template_and_its_answers_become_a_stored_brain_data() {
        QTest::addColumn<std::string>("key");
        QTest::addColumn<StepValues>("answers");
        QTest::addColumn<std::string>("name");
        QTest::addColumn<std::string>("prompt");
        QTest::addColumn<Folders>("folders");  // in step order

        QTest::newRow("interview, no answers")
            << std::string("interview") << StepValues{} << std::string("Interview") << INTERVIEW + "\n\n\n\n"
            << Folders{};
        QTest::newRow("interview, every step, answers copied exactly")
            << std::string("interview")
            << StepValues{{"job_description", "Senior C++ engineer"},
                          {"resume", " Ada Lovelace\n\n  analyst "},
                          {"company_documents", "/data/hr docs "}}
            << std::string("Interview") << INTERVIEW + "\n\nSenior C++ engineer\n\n Ada Lovelace\n\n  analyst "
            << Folders{{"Company Documents", "/data/hr docs "}};
        QTest::newRow("a later step's placeholder in an earlier answer is filled")
            << std::string("interview") << StepValues{{"job_description", "see {resume}"}, {"resume", "R"}}
            << std::string("Interview") << INTERVIEW + "\n\nsee R\n\nR" << Folders{};
        QTest::newRow("an earlier step's placeholder in a later answer stays")
            << std::string("interview") << StepValues{{"job_description", "J"}, {"resume", "like {job_description}"}}
            << std::string("Interview") << INTERVIEW + "\n\nJ\n\nlike {job_description}" << Folders{};
        QTest::newRow("a folder step's placeholder in an answer takes its path")
            << std::string("interview")
            << StepValues{{"job_description", "docs at {company_documents}"}, {"company_documents", "/hr"}}
            << std::string("Interview") << INTERVIEW + "\n\ndocs at /hr\n\n"
            << Folders{{"Company Documents", "/hr"}};
        QTest::newRow("near placeholders stay")
            << std::string("interview")
            << StepValues{{"job_description", "{Resume} { resume } {{resume} {nothing}"}, {"resume", "R"}}
            << std::string("Interview") << INTERVIEW + "\n\n{Resume} { resume } {R {nothing}\n\nR" << Folders{};
        QTest::newRow("a path under a text step gives no folder")
            << std::string("interview") << StepValues{{"resume", "/home/me/cv"}} << std::string("Interview")
            << INTERVIEW + "\n\n\n\n/home/me/cv" << Folders{};
        QTest::newRow("stand-up, two folders in step order")
            << std::string("standup") << StepValues{{"project_docs", "/docs"}, {"codebase", "/src"}}
            << std::string("Stand-up") << STANDUP << Folders{{"Codebase", "/src"}, {"Project Docs", "/docs"}};
        QTest::newRow("stand-up prompt ignores other keys")
            << std::string("standup") << StepValues{{"notes", "N"}, {"topic", "{codebase}"}} << std::string("Stand-up")
            << STANDUP << Folders{};
        QTest::newRow("sales call, every step") << std::string("sales_call")
                                                << StepValues{{"product_description", "Anvils"},
                                                              {"prospect_profile", "Coyotes"},
                                                              {"supporting_documents", "/deals"}}
                                                << std::string("Sales Call") << SALES + "\n\nAnvils\n\nCoyotes"
                                                << Folders{{"Supporting Documents", "/deals"}};
        QTest::newRow("live debate, only the position")
            << std::string("live_debate") << StepValues{{"position", "For"}} << std::string("Live Debate")
            << DEBATE + "\n\n\n\nFor" << Folders{};
        QTest::newRow("live debate, every step")
            << std::string("live_debate") << StepValues{{"topic", "T"}, {"position", "P"}, {"research", "/r"}}
            << std::string("Live Debate") << DEBATE + "\n\nT\n\nP" << Folders{{"Research", "/r"}};
        QTest::newRow("lecture, every step")
            << std::string("lecture") << StepValues{{"course_materials", "/course"}, {"notes", "Week 3 — limits"}}
            << std::string("Lecture") << LECTURE + "\n\nWeek 3 — limits" << Folders{{"Course Materials", "/course"}};
        QTest::newRow("lecture, no answers")
            << std::string("lecture") << StepValues{} << std::string("Lecture") << LECTURE + "\n\n"
            << Folders{};
        QTest::newRow("an empty folder answer gives a folder with an empty path")
            << std::string("lecture") << StepValues{{"course_materials", ""}} << std::string("Lecture")
            << LECTURE + "\n\n"
            << Folders{{"Course Materials", ""}};
    }
    void a_template_and_its_answers_become_a_stored_brain() {
        QFETCH(std::string, key);
        QFETCH(StepValues, answers);
        QFETCH(std::string, name);
        QFETCH(std::string, prompt);
        QFETCH(Folders, folders);
        TempDatabase temp;
        TemplateService service(temp.db());
        const StepValues answers_before = answers;

        const Brain brain = service.create_brain_from_template(key, answers);

        QCOMPARE(answers, answers_before);
        const auto stored = quillora::database::BrainRepository(temp.db()).get(brain.id);
        QVERIFY(stored.has_value());
        QVERIFY(*stored == brain);
        QCOMPARE(stored->name, name);
        QCOMPARE(stored->template_type, std::optional<std::string>(key));
        QCOMPARE(stored->description, std::string());
        QCOMPARE(stored->system_prompt, prompt);
        QCOMPARE(count(temp, "brains"), 1);

        const auto questions = quillora::database::QuestionRepository(temp.db()).get_by_brain(brain.id);
        const auto& expected_questions = quillora::get_template(key).questions;
        QCOMPARE(questions.size(), std::size_t(5));
        for (std::size_t i = 0; i < questions.size(); ++i) {
            QCOMPARE(questions[i].text, expected_questions[i]);
            QCOMPARE(questions[i].position, std::int64_t(i));
            QCOMPARE(questions[i].brain_id, brain.id);
        }
        QCOMPARE(count(temp, "questions"), 5);

        // Newest first from the repository: reversed, the order of storing.
        auto resources = quillora::database::ResourceRepository(temp.db()).get_by_brain(brain.id);
        std::reverse(resources.begin(), resources.end());
        Folders stored_folders;
        for (const Resource& resource : resources) {
            stored_folders.emplace_back(resource.name, resource.path);
            QCOMPARE(resource.resource_type, ResourceType::FOLDER);
            QCOMPARE(resource.index_status, IndexStatus::PENDING);
            QCOMPARE(resource.size_bytes, std::nullopt);
            QCOMPARE(resource.file_count, std::nullopt);
            QVERIFY(!resource.indexed_at.has_value());
            QCOMPARE(resource.index_error, std::nullopt);
        }
        QCOMPARE(stored_folders, folders);
        QCOMPARE(count(temp, "resources"), std::int64_t(folders.size()));
        QCOMPARE(count(temp, "brain_resources"), std::int64_t(folders.size()));
    }

    void a_key_of_no_template_stores_nothing_data() {
        QTest::addColumn<std::string>("key");
        QTest::newRow("capitalised") << std::string("Interview");
        QTest::newRow("a name, not a key") << std::string("Sales Call");
        QTest::newRow("unknown") << std::string("brainstorm");
        QTest::newRow("empty") << std::string();
    }
    void a_key_of_no_template_stores_nothing() {
        QFETCH(std::string, key);
        TempDatabase temp;
        TemplateService service(temp.db());
        try {
            service.create_brain_from_template(key, {{"codebase", "/src"}, {"notes", "n"}});
            QFAIL("no error raised");
        } catch (const quillora::KeyError& error) {
            QVERIFY2(std::string(error.what()).find("'" + key + "'") != std::string::npos, error.what());
        }
        for (const char* table : {"brains", "questions", "resources", "brain_resources"})
            QCOMPARE(count(temp, table), 0);
    }

    void the_same_answers_twice_store_two_brains() {
        TempDatabase temp;
        TemplateService service(temp.db());
        const StepValues answers{{"codebase", "/src"}};
        const Brain first = service.create_brain_from_template("standup", answers);
        const Brain second = service.create_brain_from_template("standup", answers);
        QVERIFY(first.id != second.id);
        QCOMPARE(second.name, first.name);
        QCOMPARE(count(temp, "brains"), 2);
        QCOMPARE(count(temp, "questions"), 10);
        QCOMPARE(count(temp, "resources"), 2);
    }

    // ---- visible text of a page ----

    void the_visible_text_of_a_page_data() {
        QTest::addColumn<std::string>("page");
        QTest::addColumn<std::string>("text");
        QTest::newRow("title, body, references; comments and attributes hidden")
            << std::string(
                   "<html><head><title>Acme &amp; Co</title></head><body><!-- secret -->"
                   "<a href=\"http://hidden\" title=\"hidden\">Shop&nbsp;now</a></body></html>")
            << std::string("Acme & Co Shop\u00a0now");
        QTest::newRow("scripts and styles in any case")
            << std::string("<SCRIPT>bad()</SCRIPT>ok<Style>p { }</Style><script type=x>alert(1)</script>")
            << std::string("ok");
        QTest::newRow("script holding markup and a comment opening")
            << std::string("<script>var s = '</p><!--';</script>after") << std::string("after");
        QTest::newRow("a script start inside a script")
            << std::string("<script><script></script>after") << std::string("after");
        QTest::newRow("a script never closed hides all after it")
            << std::string("before<script>x()</script>mid<script>y()<p>lost</p>") << std::string("before mid");
        QTest::newRow("a self-closing script hides nothing") << std::string("a<script/>b") << std::string("a b");
        QTest::newRow("only scripts and styles leave their whitespace")
            << std::string("<script>x</script>\n<style>y</style>\n") << std::string("\n \n");
        QTest::newRow("nested blocks keep their whitespace runs")
            << std::string("<div>\n  <section><p>One</p>\n  <p>Two <b>bold</b></p></section>\n</div>")
            << std::string("\n   One \n   Two  bold \n");
        QTest::newRow("broken markup") << std::string("<p>a < b</p><p>c &lt d<div<p>e</ p>f<b class='open")
                                       << std::string("a < b c < d e f");
        QTest::newRow("unclosed comment hides the rest")
            << std::string("shown<!-- never closed <p>x") << std::string("shown");
        QTest::newRow("doctype and processing instruction")
            << std::string("<!DOCTYPE html><?xml version=\"1.0\"?>text") << std::string("text");
        QTest::newRow("empty page") << std::string() << std::string();
    }
    void the_visible_text_of_a_page() {
        QFETCH(std::string, page);
        QFETCH(std::string, text);
        TextExtractor extractor;
        extractor.feed(page);
        QCOMPARE(extractor.get_text(), text);
    }

    // ---- the web-page description ----

    void the_page_text_goes_to_the_model_as_one_user_message_under_the_fixed_prompt() {
        DescriptionRig rig;
        rig.pages.add(ScriptedResponse{.status = 200, .path = "/product"}
                          .header("Content-Type", "text/html; charset=utf-8")
                          .send("<html><head><title>Acme</title><style>p{}</style></head>"
                                "<body><p>We make &amp; sell</p><script>x()</script></body></html>"));

        QCOMPARE(rig.service.generate_from_url(rig.pages.url("/product")), DESCRIPTION);

        const auto page_requests = rig.pages.requests();
        QCOMPARE(page_requests.size(), std::size_t(1));
        QCOMPARE(page_requests[0].method, std::string("GET"));
        QCOMPARE(page_requests[0].header("User-Agent"), std::optional<std::string>("Quillora/1.0"));

        const Json request = rig.model_request();
        QCOMPARE(request.at("model").get<std::string>(), std::string("gpt-5-chat-latest"));
        QCOMPARE(request.at("instructions").get<std::string>(), DESCRIPTION_PROMPT);
        QCOMPARE(quillora::json::dumps(request.at("input")),
                 quillora::json::dumps(Json::array({{{"role", "user"}, {"content", "Acme We make & sell"}}})));
        QVERIFY(!request.contains("tools"));
    }

    void the_model_gets_at_most_8000_characters_data() {
        QTest::addColumn<std::string>("page");
        QTest::addColumn<std::string>("content");
        const std::string emoji = "\U0001F600";
        QTest::newRow("an emoji as the last character")
            << paragraph(std::string(7999, 'a') + emoji + "tail") << std::string(7999, 'a') + emoji;
        QTest::newRow("an emoji just past the cut")
            << paragraph(std::string(8000, 'a') + emoji) << std::string(8000, 'a');
        QTest::newRow("the blanks between runs count")
            << paragraph(std::string(3999, 'a')) + paragraph(std::string(4001, 'b'))
            << std::string(3999, 'a') + " " + std::string(4000, 'b');
        QTest::newRow("a shorter text whole") << paragraph("short") << std::string("short");
        QTest::newRow("an empty page still asks") << std::string() << std::string();
    }
    void the_model_gets_at_most_8000_characters() {
        QFETCH(std::string, page);
        QFETCH(std::string, content);
        DescriptionRig rig;
        rig.pages.add(ScriptedResponse{.status = 200}.send(page));
        QCOMPARE(rig.service.generate_from_url(rig.pages.url("/")), DESCRIPTION);
        const std::string sent = rig.user_content();
        QCOMPARE(quillora::text::length(sent), quillora::text::length(content));
        QCOMPARE(sent, content);
    }

    void the_page_is_read_in_its_declared_character_set_data() {
        QTest::addColumn<std::string>("content_type");  // "-" for none
        QTest::addColumn<std::string>("page");
        QTest::addColumn<std::string>("content");
        QTest::newRow("Latin-1 by the header") << std::string("text/html; charset=ISO-8859-1")
                                               << paragraph("Caf\xe9 cr\xe8me") << std::string("Café crème");
        QTest::newRow("Windows-1252 by the header") << std::string("text/html; charset=windows-1252")
                                                    << paragraph(
                                                           "\x93Quoted\x94 \x80"
                                                           "5")
                                                    << std::string("“Quoted” €5");
        QTest::newRow("Windows-1252 by a meta tag")
            << std::string("text/html")
            << std::string("<head><meta charset=\"windows-1252\"></head>") + paragraph("na\xefve")
            << std::string("naïve");
        QTest::newRow("UTF-8 when nothing is declared") << std::string("-") << paragraph("Café") << std::string("Café");
        QTest::newRow("undeclared Latin-1 loses its letters")
            << std::string("-") << paragraph("Caf\xe9 cr\xe8me") << std::string("Caf crme");
    }
    void the_page_is_read_in_its_declared_character_set() {
        QFETCH(std::string, content_type);
        QFETCH(std::string, page);
        QFETCH(std::string, content);
        DescriptionRig rig;
        ScriptedResponse response{.status = 200};
        if (content_type != "-") response.header("Content-Type", content_type);
        rig.pages.add(response.send(page));
        rig.service.generate_from_url(rig.pages.url("/"));
        QCOMPARE(rig.user_content(), content);
    }

    void a_redirect_is_followed_to_the_final_page() {
        DescriptionRig rig;
        rig.pages.add(ScriptedResponse{.status = 301, .path = "/old"}.header("Location", "/new"));
        rig.pages.add(ScriptedResponse{.status = 200, .path = "/new"}.send(paragraph("moved here")));
        rig.service.generate_from_url(rig.pages.url("/old"));
        QCOMPARE(rig.user_content(), std::string("moved here"));
        for (const RecordedRequest& request : rig.pages.requests()) {
            QCOMPARE(request.header("User-Agent"), std::optional<std::string>("Quillora/1.0"));
        }
    }

    void a_body_of_exactly_the_limit_is_read() {
        DescriptionRig rig;
        rig.pages.add(ScriptedResponse{.status = 200}.send(paragraph(std::string(FIVE_MIB - 7, 'a'))));
        rig.service.generate_from_url(rig.pages.url("/"));
        QCOMPARE(rig.user_content(), std::string(8000, 'a'));
    }

    void a_failed_fetch_fails_before_the_model_is_asked_data() {
        QTest::addColumn<std::string>("url");  // "{pages}" stands for the page server
        QTest::addColumn<Scripts>("scripts");
        QTest::addColumn<PageFetchLimits>("limits");
        QTest::addColumn<std::string>("message");
        const std::string over_limit = paragraph(std::string(FIVE_MIB - 6, 'a'));
        QTest::newRow("404") << std::string("{pages}/gone")
                             << Scripts{ScriptedResponse{.status = 404}.send(paragraph("not found"))}
                             << PageFetchLimits{} << std::string("HTTP status 404");
        QTest::newRow("no scheme") << std::string("example.com/product") << Scripts{} << PageFetchLimits{}
                                   << std::string("not an http or https address");
        QTest::newRow("file address") << std::string("file:///etc/passwd") << Scripts{} << PageFetchLimits{}
                                      << std::string("not an http or https address");
        QTest::newRow("ftp address") << std::string("ftp://127.0.0.1/page") << Scripts{} << PageFetchLimits{}
                                     << std::string("not an http or https address");
        QTest::newRow("redirect to a file address")
            << std::string("{pages}/start")
            << Scripts{ScriptedResponse{.status = 302}.header("Location", "file:///etc/passwd")} << PageFetchLimits{}
            << std::string("the redirect from");
        QTest::newRow("refused connection") << "http://127.0.0.1:" + std::to_string(closed_port()) + "/" << Scripts{}
                                            << PageFetchLimits{} << std::string("failed");
        QTest::newRow("announced body over 5 MiB")
            << std::string("{pages}/big") << Scripts{ScriptedResponse{.status = 200}.send(over_limit)}
            << PageFetchLimits{} << std::string("is larger than the limit of 5 MiB");
        QTest::newRow("unannounced body over 5 MiB")
            << std::string("{pages}/big")
            << Scripts{ScriptedResponse{.status = 200, .framing = ScriptedResponse::Framing::close}.send(over_limit)}
            << PageFetchLimits{} << std::string("is larger than the limit of 5 MiB");
        ScriptedResponse trickle{.status = 200, .framing = ScriptedResponse::Framing::chunked};
        trickle.send("<p>");
        for (int i = 0; i < 30; ++i) trickle.pause(100ms).send("x");
        QTest::newRow("a page that trickles past the deadline")
            << std::string("{pages}/slow") << Scripts{trickle} << PageFetchLimits{.wait = 2s, .deadline = 600ms}
            << std::string("did not finish within 0.6 s");
        QTest::newRow("no answer within the wait")
            << std::string("{pages}/silent") << Scripts{ScriptedResponse{.status = 200, .stall_head = true}}
            << PageFetchLimits{.wait = 300ms} << std::string("no response from");
    }
    void a_failed_fetch_fails_before_the_model_is_asked() {
        QFETCH(std::string, url);
        QFETCH(Scripts, scripts);
        QFETCH(PageFetchLimits, limits);
        QFETCH(std::string, message);
        DescriptionRig rig(limits);
        for (const ScriptedResponse& script : scripts) rig.pages.add(script);
        try {
            rig.service.generate_from_url(replace_placeholder(url, "{pages}", rig.pages.url()));
            QFAIL("no error raised");
        } catch (const quillora::Error& error) {
            QVERIFY2(std::string(error.what()).find(message) != std::string::npos, error.what());
        }
        rig.pages.release_stalls();
        QCOMPARE(rig.model.requests().size(), std::size_t(0));
    }

    void a_failing_model_call_reaches_the_caller() {
        DescriptionRig rig({}, ScriptedResponse{.status = 401}.send(R"({"error": {"message": "Incorrect API key"}})"));
        rig.pages.add(ScriptedResponse{.status = 200}.send(paragraph("Acme")));
        try {
            rig.service.generate_from_url(rig.pages.url("/"));
            QFAIL("no error raised");
        } catch (const quillora::Error& error) {
            QVERIFY2(std::string(error.what()).find("Incorrect API key") != std::string::npos, error.what());
        }
        QCOMPARE(rig.model.requests().size(), std::size_t(1));
    }

    void without_a_language_model_service_the_description_fails() {
        TempDatabase temp;
        HttpTestServer pages;
        pages.add(ScriptedResponse{.status = 200}.send(paragraph("Acme")));
        TemplateService service(temp.db());
        QVERIFY_THROWS_EXCEPTION(quillora::Error, service.generate_from_url(pages.url("/")));
    }
};

QTEST_GUILESS_MAIN(TestTemplateService)
#include "test_template_service.moc"
