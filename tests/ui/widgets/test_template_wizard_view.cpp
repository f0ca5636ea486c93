#include "ui/widgets/template_wizard_view.h"

#include "services/files/scanner.h"
#include "services/llm/service.h"
#include "services/secrets.h"
#include "support/brain_pages.h"
#include "support/http_test_server.h"
#include "support/panel_host.h"
#include "support/pdf_fixtures.h"
#include "support/responses_stream.h"
#include "support/screenshots.h"
#include "support/test_files.h"

#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTextEdit>
#include <QtTest>

namespace fs = std::filesystem;
using quillora::Brain;
using quillora::IndexStatus;
using quillora::Resource;
using quillora::StepValues;
using quillora::TemplateWizardView;
using quillora::testing::DialogKind;
using quillora::testing::HttpTestServer;
using quillora::testing::PanelHost;
using quillora::testing::ScriptedResponse;
namespace responses = quillora::testing::responses;

namespace {

const std::string DESCRIPTION = " Acme makes anvils for coyotes.\n";

// The wizard as the page stack builds it, with a loopback web page and model.
struct Wizard : quillora::testing::BrainPages {
    HttpTestServer pages;
    HttpTestServer model;
    quillora::llm::LLMService llm{nullptr, quillora::secrets(), model.url("/v1")};
    quillora::TemplateService service{temp.db(), &llm};
    TemplateWizardView view{service, indexer};
    QSignalSpy created{&view, &TemplateWizardView::brain_created};
    QSignalSpy back{&view, &TemplateWizardView::navigate_back};

    // The text box of the screen on show.
    QTextEdit* box() const { return view._content_stack->currentIndex() == 2 ? view._url_text_edit : view._text_edit; }
    void serve_description() {
        pages.add(ScriptedResponse{.status = 200, .path = "/acme"}.send("<h1>Acme</h1><p>Anvils.</p>"));
        model.add(responses::complete_answer(DESCRIPTION));
    }
    void generate(const std::string& path) {
        if (view._url_input_row->isHidden()) view._url_link->click();
        view._url_input->setText(QString::fromStdString("  " + pages.url(path) + "  "));
        view._generate_btn->click();
    }
    // Runs one step of a flow script (see the flow table).
    void act(const QString& action) {
        const QString argument = action.section(':', 1);
        if (action == "N")
            view._next_btn->click();
        else if (action == "S")
            view._skip_btn->click();
        else if (action == "B")
            view._back_btn->click();
        else if (action.startsWith("type:"))
            box()->setPlainText(argument);
        else if (action.startsWith("folder:")) {
            dialogs->answer(folder_path(argument));
            view._folder_btn->click();
        } else if (action == "cancel-folder") {
            dialogs->cancel();
            view._folder_btn->click();
        } else
            QFAIL(qPrintable("unknown action " + action));
    }
    QString folder_path(const QString& name) const {
        return QString::fromStdString((temp.home().path() / name.toStdString()).string());
    }
    Brain created_brain() {
        const std::optional<Brain> brain = brains.get(created.at(0).at(0).toString().toStdString());
        if (!brain) throw std::runtime_error("no stored brain has the id brain_created carried");
        return *brain;
    }
};

// "key=value|key=value" with "~" standing for the home folder.
StepValues values_from(const QString& text, const Wizard& wizard) {
    StepValues values;
    for (const QString& pair : text.split('|', Qt::SkipEmptyParts)) {
        QString value = pair.section('=', 1);
        if (value.startsWith('~')) value = wizard.folder_path(value.mid(2));
        values[pair.section('=', 0, 0).toStdString()] = value.toStdString();
    }
    return values;
}

}  // namespace

class TestTemplateWizardView : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY2(qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"),
                 "run through scripts/test, which starts the Secret Service the model call reads its key from");
        qputenv("QUILLORA_MODEL_URL", "");
    }

    void a_fresh_page_shows_no_step() {
        Wizard wizard;
        TemplateWizardView& view = wizard.view;
        QVERIFY(view._step_label->text().isEmpty());
        QVERIFY(view._title->text().isEmpty());
        QVERIFY(view._description->text().isEmpty());
        QCOMPARE(view._next_btn->text(), QString("Next"));
        QCOMPARE(view._skip_btn->text(), QString("Skip"));
        QCOMPARE(view._back_btn->text(), QString::fromUtf8("\u2190 Back"));
        QCOMPARE(view._upload_btn->text(), QString("Upload PDF"));
        QCOMPARE(view._content_stack->count(), 3);
        QCOMPARE(view._content_stack->widget(0), view._text_page);
        QCOMPARE(view._content_stack->widget(1), view._folder_page);
        QCOMPARE(view._content_stack->widget(2), view._url_page);
        QCOMPARE(view._content_stack->currentIndex(), 0);
        QVERIFY(view._url_input_row->isHidden());
        QCOMPARE(view._text_edit->placeholderText(), QString("Type or paste content here..."));
        QCOMPARE(view._url_input->placeholderText(), QString("https://..."));
        for (QLabel* label :
             {view._step_label, view._title, view._description, view._folder_path_label, view._url_status})
            QCOMPARE(label->textFormat(), Qt::PlainText);
    }

    void each_step_shows_its_counter_title_screen_and_button_data() {
        QTest::addColumn<QString>("key");
        for (const auto& tmpl : quillora::TEMPLATES)
            QTest::newRow(tmpl.key.c_str()) << QString::fromStdString(tmpl.key);
    }
    void each_step_shows_its_counter_title_screen_and_button() {
        QFETCH(QString, key);
        Wizard wizard;
        wizard.view.load_template(key);
        const auto& steps = quillora::get_template(key.toStdString()).steps;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            QCOMPARE(wizard.view._step_label->text(), QString("Step %1 of %2").arg(i + 1).arg(steps.size()));
            QCOMPARE(wizard.view._title->text(), QString::fromStdString(steps[i].label));
            QCOMPARE(wizard.view._description->text(), QString::fromStdString(steps[i].description));
            const int screen = steps[i].input_type == "text" ? 0 : steps[i].input_type == "folder" ? 1 : 2;
            QCOMPARE(wizard.view._content_stack->currentIndex(), screen);
            QCOMPARE(wizard.view._next_btn->text(), QString(i + 1 == steps.size() ? "Create" : "Next"));
            QVERIFY(wizard.view._back_btn->isVisibleTo(&wizard.view));
            QVERIFY(wizard.view._skip_btn->isVisibleTo(&wizard.view));
            if (i + 1 < steps.size()) wizard.view._skip_btn->click();
        }
        QCOMPARE(wizard.created.size(), 0);
    }

    // Each row: a template, the user's actions ("type:" into the box on show,
    // "folder:" chosen in the dialog, N/S/B for Next, Skip and Back), the
    // answers the template service got ("~/" is the home folder), and
    // whether the brain was created.
    void next_skip_and_back_save_by_their_rules_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("values");
        QTest::addColumn<bool>("created");
        QTest::newRow("every step answered")
            << "interview"
            << "type:  The job \n|N|type:Ada's CV|N|folder:docs|N"
            << "job_description=The job|resume=Ada's CV|company_documents=~/docs" << true;
        QTest::newRow("blank text saves nothing") << "interview"
                                                  << "type: \n\t |N|N|N"
                                                  << "" << true;
        QTest::newRow("blank text keeps what was saved") << "interview"
                                                         << "type:The job|N|B|type:   |N|S|S"
                                                         << "job_description=The job" << true;
        QTest::newRow("text left with Back is saved") << "interview"
                                                      << "N|type:CV|B|S|S|S"
                                                      << "resume=CV" << true;
        QTest::newRow("Skip drops the screen") << "interview"
                                               << "type:The job|S|S|S"
                                               << "" << true;
        QTest::newRow("Skip keeps what was saved before") << "interview"
                                                          << "type:The job|N|B|type:Other|S|S|S"
                                                          << "job_description=The job" << true;
        QTest::newRow("Skip on the last step creates without it") << "standup"
                                                                  << "folder:code|N|folder:docs|S"
                                                                  << "codebase=~/code" << true;
        QTest::newRow("no folder chosen saves nothing") << "standup"
                                                        << "N|N"
                                                        << "" << true;
        QTest::newRow("a cancelled folder dialog keeps the choice") << "standup"
                                                                    << "folder:code|cancel-folder|N|N"
                                                                    << "codebase=~/code" << true;
        QTest::newRow("nothing at all") << "lecture"
                                        << "N|N"
                                        << "" << true;
        QTest::newRow("URL steps save their box") << "sales_call"
                                                  << "type:Anvils|N|type: Road runner |N|N"
                                                  << "product_description=Anvils|prospect_profile=Road runner" << true;
        QTest::newRow("Back on the first step leaves") << "live_debate"
                                                       << "type:Taxes|B"
                                                       << "" << false;
    }
    void next_skip_and_back_save_by_their_rules() {
        QFETCH(QString, key);
        QFETCH(QString, script);
        QFETCH(QString, values);
        QFETCH(bool, created);
        Wizard wizard;
        wizard.view.load_template(key);
        for (const QString& action : script.split('|')) wizard.act(action);
        const StepValues expected = values_from(values, wizard);
        QCOMPARE(wizard.view.step_values(), expected);
        QCOMPARE(wizard.created.size(), created ? 1 : 0);
        QCOMPARE(wizard.back.size(), created ? 0 : 1);
        if (!created) {
            QVERIFY(wizard.brains.get_all().empty());
            return;
        }
        // The service stored the brain with exactly these answers.
        const Brain brain = wizard.created_brain();
        QCOMPARE(wizard.brains.get_all().size(), std::size_t(1));
        QCOMPARE(brain.template_type, std::optional<std::string>(key.toStdString()));
        std::vector<std::string> folders;
        for (const Resource& resource : wizard.resources.get_by_brain(brain.id)) folders.push_back(resource.path);
        std::vector<std::string> expected_folders;
        for (const auto& step : quillora::get_template(key.toStdString()).steps) {
            if (step.input_type == "folder" && expected.contains(step.key))
                expected_folders.push_back(expected.at(step.key));
        }
        std::sort(folders.begin(), folders.end());
        std::sort(expected_folders.begin(), expected_folders.end());
        QCOMPARE(folders, expected_folders);
        for (const auto& [step_key, value] : expected) {
            if (!value.starts_with('/')) QVERIFY2(brain.system_prompt.find(value) != std::string::npos, value.c_str());
        }
        // The page stays on its last step with what it saved.
        QCOMPARE(wizard.view._next_btn->text(), QString("Create"));
    }

    void a_step_shown_again_shows_what_was_saved() {
        Wizard wizard;
        wizard.view.load_template("interview");
        wizard.act("type:The job");
        wizard.act("N");
        QVERIFY(wizard.view._text_edit->toPlainText().isEmpty());
        wizard.act("type:  The CV  ");
        wizard.act("B");
        QCOMPARE(wizard.view._text_edit->toPlainText(), QString("The job"));
        wizard.act("N");
        QCOMPARE(wizard.view._text_edit->toPlainText(), QString("The CV"));
        wizard.act("N");
        wizard.act("folder:docs");
        wizard.act("B");
        wizard.act("N");
        QCOMPARE(wizard.view._folder_path_label->text(), wizard.folder_path("docs"));
    }

    void loading_a_template_again_starts_afresh() {
        Wizard wizard;
        wizard.view.load_template("interview");
        wizard.act("type:The job");
        wizard.act("N");
        wizard.view.load_template("interview");
        QCOMPARE(wizard.view.current_step(), 0);
        QVERIFY(wizard.view.step_values().empty());
        QVERIFY(wizard.view._text_edit->toPlainText().isEmpty());
        QCOMPARE(wizard.view._step_label->text(), QString("Step 1 of 3"));
    }

    void the_url_row_opens_and_closes_and_starts_closed_on_every_url_step() {
        Wizard wizard;
        wizard.view.load_template("sales_call");
        QCOMPARE(wizard.view._content_stack->currentIndex(), 2);
        QVERIFY(wizard.view._url_input_row->isHidden());
        wizard.view._url_link->click();
        QVERIFY(!wizard.view._url_input_row->isHidden());
        wizard.view._url_link->click();
        QVERIFY(wizard.view._url_input_row->isHidden());
        wizard.view._url_link->click();
        wizard.view._url_input->setText("https://example.com");
        wizard.view._url_status->setText("Failed: earlier");
        wizard.act("N");
        QVERIFY(wizard.view._url_input_row->isHidden());
        QVERIFY(wizard.view._url_input->text().isEmpty());
        QVERIFY(wizard.view._url_status->text().isEmpty());
    }

    void generate_with_a_blank_address_does_nothing() {
        Wizard wizard;
        wizard.view.load_template("sales_call");
        wizard.view._url_link->click();
        wizard.view._url_input->setText("   ");
        wizard.view._generate_btn->click();
        QVERIFY(wizard.view._generate_btn->isEnabled());
        QVERIFY(wizard.view._url_status->text().isEmpty());
        QTest::qWait(100);
        QVERIFY(wizard.pages.requests().empty());
    }

    void a_description_replaces_the_box() {
        Wizard wizard;
        wizard.serve_description();
        wizard.view.load_template("sales_call");
        wizard.act("type:my own words");
        wizard.generate("/acme");
        QVERIFY(!wizard.view._generate_btn->isEnabled());
        QCOMPARE(wizard.view._url_status->text(), QString("Generating..."));
        QTRY_VERIFY_WITH_TIMEOUT(wizard.view._generate_btn->isEnabled(), 20000);
        QCOMPARE(wizard.view._url_text_edit->toPlainText(), QString::fromStdString(DESCRIPTION));
        QVERIFY(wizard.view._url_status->text().isEmpty());
        QVERIFY(!wizard.view._url_input_row->isHidden());
        QCOMPARE(wizard.view._url_input->text().trimmed(), QString::fromStdString(wizard.pages.url("/acme")));
        // The address went out trimmed; the description is saved by Next, trimmed.
        QCOMPARE(wizard.pages.requests().at(0).target, std::string("/acme"));
        wizard.act("N");
        QCOMPARE(wizard.view.step_values().at("product_description"), std::string("Acme makes anvils for coyotes."));
    }

    void a_failed_description_says_why_and_leaves_the_box() {
        Wizard wizard;
        wizard.view.load_template("sales_call");
        wizard.act("type:my own words");
        wizard.generate("/missing");
        QTRY_VERIFY_WITH_TIMEOUT(wizard.view._generate_btn->isEnabled(), 20000);
        const QString status = wizard.view._url_status->text();
        QVERIFY2(status.startsWith("Failed: ") && status.contains("404"), qPrintable(status));
        QCOMPARE(wizard.view._url_text_edit->toPlainText(), QString("my own words"));
    }

    void a_late_description_is_stored_under_the_step_that_asked() {
        Wizard wizard;
        const auto release = qScopeGuard([&] { wizard.pages.release_stalls(); });
        wizard.pages.add(ScriptedResponse{.status = 200, .path = "/acme", .stall_head = true}.send("<p>Acme</p>"));
        wizard.model.add(responses::complete_answer(DESCRIPTION));
        wizard.view.load_template("sales_call");
        wizard.generate("/acme");
        QTRY_COMPARE_WITH_TIMEOUT(wizard.pages.requests().size(), std::size_t(1), 20000);
        wizard.act("N");  // on to the prospect profile, another URL screen
        wizard.act("type:the prospect");
        wizard.pages.release_stalls();
        QTRY_VERIFY_WITH_TIMEOUT(wizard.view._generate_btn->isEnabled(), 20000);
        QCOMPARE(wizard.view._url_text_edit->toPlainText(), QString("the prospect"));
        QCOMPARE(wizard.view.step_values().at("product_description"), std::string("Acme makes anvils for coyotes."));
        QVERIFY(!wizard.view.step_values().contains("prospect_profile"));
        wizard.act("B");
        QCOMPARE(wizard.view._url_text_edit->toPlainText(), QString("Acme makes anvils for coyotes."));
        QCOMPARE(wizard.view.step_values().at("prospect_profile"), std::string("the prospect"));
    }

    void a_late_failure_or_a_result_of_an_earlier_pass_changes_nothing_shown() {
        Wizard wizard;
        const auto release = qScopeGuard([&] { wizard.pages.release_stalls(); });
        wizard.pages.add(ScriptedResponse{.status = 404, .path = "/gone", .stall_head = true}.send("no"));
        wizard.view.load_template("sales_call");
        wizard.generate("/gone");
        QTRY_COMPARE_WITH_TIMEOUT(wizard.pages.requests().size(), std::size_t(1), 20000);
        wizard.act("N");
        wizard.pages.release_stalls();
        QTRY_VERIFY_WITH_TIMEOUT(wizard.view._generate_btn->isEnabled(), 20000);
        QVERIFY(wizard.view._url_status->text().isEmpty());

        wizard.pages.add(ScriptedResponse{.status = 200, .path = "/acme", .stall_head = true}.send("<p>Acme</p>"));
        wizard.model.add(responses::complete_answer(DESCRIPTION));
        wizard.view.load_template("sales_call");
        wizard.generate("/acme");
        QTRY_COMPARE_WITH_TIMEOUT(wizard.pages.requests().size(), std::size_t(2), 20000);
        wizard.view.load_template("sales_call");
        wizard.act("type:fresh start");
        wizard.pages.release_stalls();
        QTRY_VERIFY_WITH_TIMEOUT(wizard.view._generate_btn->isEnabled(), 20000);
        QVERIFY(wizard.view.step_values().empty());
        QCOMPARE(wizard.view._url_text_edit->toPlainText(), QString("fresh start"));
    }

    // Each row: the PDF's pages ("" a blank page; "damaged" a file that is
    // no PDF; "cancel" no file chosen) and whether its text replaces the box.
    void a_pdf_replaces_the_box_only_with_text_data() {
        QTest::addColumn<QStringList>("pages");
        QTest::addColumn<bool>("replaces");
        QTest::newRow("one page with text") << QStringList{"Resume of Ada Lovelace"} << true;
        QTest::newRow("three pages with text") << QStringList{"Page one", "Page two", "Page three"} << true;
        QTest::newRow("three pages, the middle blank") << QStringList{"Page one", "", "Page three"} << true;
        QTest::newRow("one blank page") << QStringList{""} << false;
        QTest::newRow("three blank pages") << QStringList{"", "", ""} << false;
        QTest::newRow("a file that is no PDF") << QStringList{"damaged"} << false;
        QTest::newRow("no file chosen") << QStringList{"cancel"} << false;
    }
    void a_pdf_replaces_the_box_only_with_text() {
        QFETCH(QStringList, pages);
        QFETCH(bool, replaces);
        Wizard wizard;
        wizard.view.load_template("interview");
        wizard.act("type:typed before");
        const fs::path pdf = wizard.temp.home().path() / "upload.pdf";
        if (pages == QStringList{"damaged"}) {
            quillora::testing::write_file(pdf, "%PDF-1.4 broken");
        } else if (pages != QStringList{"cancel"}) {
            std::vector<std::string> texts;
            for (const QString& page : pages) texts.push_back(page.toStdString());
            quillora::testing::write_pdf(pdf, texts);
        }
        if (pages == QStringList{"cancel"})
            wizard.dialogs->cancel();
        else
            wizard.dialogs->answer(QString::fromStdString(pdf.string()));
        wizard.view._upload_btn->click();

        const auto& call = wizard.dialogs->calls.at(0);
        QCOMPARE(call.kind, DialogKind::OpenFileName);
        QCOMPARE(call.caption, QString("Select PDF"));
        QCOMPARE(call.filter, QString("PDF Files (*.pdf)"));
        QCOMPARE(call.parent, &wizard.view);
        const QString shown = wizard.view._text_edit->toPlainText();
        if (!replaces) {
            QCOMPARE(shown, QString("typed before"));
        } else {
            QCOMPARE(shown, QString::fromStdString(quillora::FileScanner().extract_text(pdf.string())));
            QVERIFY(!shown.contains("typed before"));
            for (const QString& page : pages) QVERIFY2(shown.contains(page), qPrintable(shown));
        }
        const bool warned = pages == QStringList{"damaged"};
        QCOMPARE(wizard.dialogs->calls.size(), std::size_t(warned ? 2 : 1));
        if (warned) {
            QCOMPARE(wizard.dialogs->calls[1].kind, DialogKind::Warning);
            QCOMPARE(wizard.dialogs->calls[1].title, QString("Cannot Read PDF"));
        }
        QVERIFY(wizard.view.step_values().empty());
    }

    void the_created_brains_folders_are_indexed() {
        Wizard wizard;
        wizard.install_model();
        const fs::path docs = wizard.folder("docs", {{"a.txt", "Anvil prices."}, {"b.txt", "Rocket skates."}});
        wizard.view.load_template("sales_call");
        wizard.act("S");
        wizard.act("S");
        wizard.dialogs->answer(QString::fromStdString(docs.string()));
        wizard.view._folder_btn->click();
        wizard.act("N");
        QCOMPARE(wizard.created.size(), 1);
        const Brain brain = wizard.created_brain();
        QCOMPARE(brain.name, std::string("Sales Call"));
        const std::vector<Resource> folders = wizard.resources.get_by_brain(brain.id);
        QCOMPARE(folders.size(), std::size_t(1));
        QCOMPARE(folders[0].name, std::string("Supporting Documents"));
        QVERIFY(quillora::FolderIndexer::is_live(folders[0].id));
        QVERIFY(wizard.wait_for_status(folders[0].id, IndexStatus::INDEXED));
        QCOMPARE(wizard.chunks.count_by_resource(folders[0].id), 2);
    }

    void a_folder_path_is_shown_as_plain_text_and_wraps() {
        Wizard wizard;
        wizard.view.load_template("standup");
        wizard.act("folder:<b>not bold</b>");
        QCOMPARE(wizard.view._folder_path_label->text(), wizard.folder_path("<b>not bold</b>"));
        QVERIFY(wizard.view._folder_path_label->wordWrap());
    }

    void the_url_step_is_drawn_as_a_user_sees_it() {
        if (QGuiApplication::platformName() != "xcb") QSKIP("drawn under Xvfb by test_template_wizard_view_screenshot");
        Wizard wizard;
        auto* page = new TemplateWizardView(wizard.service, wizard.indexer);
        PanelHost host(page);
        page->load_template("sales_call");
        page->_url_text_edit->setPlainText(
            "Acme builds anvils, rocket skates and giant magnets for desert hunters. "
            "Their catalogue ships overnight to any canyon.");
        page->_url_link->click();
        page->_url_input->setText("https://acme.example.com/about");
        page->_url_status->setText("Generating...");
        QVERIFY(host.show_and_wait());
        quillora::testing::save_screenshot(host, "url-step");
    }
};

QTEST_MAIN(TestTemplateWizardView)
#include "test_template_wizard_view.moc"
