#include "ui/threads/url_scrape_thread.h"

#include "services/brains/template_service.h"
#include "services/llm/service.h"
#include "services/secrets.h"
#include "support/http_test_server.h"
#include "support/responses_stream.h"
#include "support/temp_database.h"

#include <QSignalSpy>
#include <QtTest>

using quillora::TemplateService;
using quillora::UrlScrapeThread;
using quillora::testing::HttpTestServer;
using quillora::testing::ScriptedResponse;
using quillora::testing::TempDatabase;
namespace responses = quillora::testing::responses;

namespace {

// What one thread reported, in the order the main thread received it.
struct Reports {
    explicit Reports(UrlScrapeThread& thread)
        : complete(&thread, &UrlScrapeThread::complete), error(&thread, &UrlScrapeThread::error) {}

    QSignalSpy complete;
    QSignalSpy error;
};

}  // namespace

class TestUrlScrapeThread : public QObject {
    Q_OBJECT

    std::unique_ptr<TempDatabase> temp;
    std::unique_ptr<HttpTestServer> pages;
    std::unique_ptr<HttpTestServer> model;
    std::unique_ptr<quillora::llm::LLMService> llm;

private slots:
    void initTestCase() {
        QVERIFY2(qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"),
                 "run through scripts/test, which starts the Secret Service the model call reads its key from");
        temp = std::make_unique<TempDatabase>();
        pages = std::make_unique<HttpTestServer>();
        model = std::make_unique<HttpTestServer>();
        ScriptedResponse answer = responses::complete_answer(" Acme makes anvils.\n");
        answer.repeat = true;
        model->add(answer);
        llm = std::make_unique<quillora::llm::LLMService>(nullptr, quillora::secrets(), model->url("/v1"));
    }

    void a_description_arrives_as_complete_and_nothing_else() {
        pages->add(ScriptedResponse{.status = 200, .path = "/acme"}.send("<p>Acme</p>"));
        TemplateService service(temp->db(), llm.get());
        UrlScrapeThread thread(pages->url("/acme"), service);
        Reports reports(thread);
        thread.start();
        QVERIFY(thread.wait(20000));
        QTRY_COMPARE(reports.complete.size(), 1);
        QCOMPARE(reports.complete.at(0).at(0).toString(), QString(" Acme makes anvils.\n"));
        QCoreApplication::processEvents();
        QCOMPARE(reports.error.size(), 0);
    }

    void every_failure_arrives_as_error_and_nothing_else_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("with_model");
        QTest::addColumn<QString>("message");
        QTest::newRow("404") << "/missing" << true << "HTTP status 404";
        QTest::newRow("no scheme, the address unchanged") << "example.com" << true << "not an http or https address";
        QTest::newRow("no language-model service") << "/acme" << false << "no language-model service";
    }
    void every_failure_arrives_as_error_and_nothing_else() {
        QFETCH(QString, url);
        QFETCH(bool, with_model);
        QFETCH(QString, message);
        pages->add(ScriptedResponse{.status = 200, .path = "/acme"}.send("<p>Acme</p>"));
        const std::string address = url.startsWith('/') ? pages->url(url.toStdString()) : url.toStdString();
        TemplateService service(temp->db(), with_model ? llm.get() : nullptr);
        UrlScrapeThread thread(address, service);
        QCOMPARE(thread.url, address);
        Reports reports(thread);
        thread.start();
        QVERIFY(thread.wait(20000));
        QTRY_COMPARE(reports.error.size(), 1);
        const QString received = reports.error.at(0).at(0).toString();
        QVERIFY2(received.contains(message), qPrintable(received));
        QCoreApplication::processEvents();
        QCOMPARE(reports.complete.size(), 0);
    }
};

QTEST_GUILESS_MAIN(TestUrlScrapeThread)
#include "test_url_scrape_thread.moc"
