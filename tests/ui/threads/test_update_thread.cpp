#include "ui/threads/update_thread.h"

#include "core/failure_hook.h"
#include "support/http_test_server.h"
#include "support/temp_home.h"

#include <QCryptographicHash>
#include <QSignalSpy>
#include <QtTest>

#include <atomic>
#include <fstream>
#include <memory>

namespace fs = std::filesystem;
using quillora::UpdateCheckThread;
using quillora::UpdateDownloadThread;
using quillora::Updater;
using quillora::testing::HttpTestServer;
using quillora::testing::ScriptedResponse;

namespace {

const char* UPDATE_PATH = "/version.json";

// Counts the failures that reach the handler while it lives.
class FailureCounter {
public:
    FailureCounter() : previous_(quillora::set_failure_handler([this](std::exception_ptr) { ++count; })) {}
    ~FailureCounter() { quillora::set_failure_handler(previous_); }
    std::atomic<int> count{0};

private:
    quillora::FailureHandler previous_;
};

}  // namespace

class TestUpdateThread : public QObject {
    Q_OBJECT

    std::unique_ptr<HttpTestServer> server;

private slots:
    void initTestCase() {
        server = std::make_unique<HttpTestServer>();
        qputenv("QUILLORA_UPDATE_URL", QByteArray::fromStdString(server->url(UPDATE_PATH)));
    }

    void an_offer_reaches_the_main_thread() {
        server->add(ScriptedResponse{.status = 200, .path = UPDATE_PATH}.send(
            "{\"version\": \"9.0\", \"url\": \"https://h/Q.dmg\", \"notes\": \"New\"}"));
        UpdateCheckThread thread{Updater()};
        QSignalSpy offers(&thread, &UpdateCheckThread::update_available);
        QSignalSpy ended(&thread, &QThread::finished);
        thread.start();
        QVERIFY(ended.wait(20000));
        QTRY_COMPARE(offers.count(), 1);
        const QVariantMap offer = offers.first().first().toMap();
        QCOMPARE(offer.value("available").toBool(), true);
        QCOMPARE(offer.value("version").toString(), QString("9.0"));
        QCOMPARE(offer.value("url").toString(), QString("https://h/Q.dmg"));
        QCOMPARE(offer.value("notes").toString(), QString("New"));
    }

    void no_offer_and_a_failed_check_emit_nothing_and_report_nothing_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");
        QTest::addColumn<bool>("cut");
        QTest::newRow("same version") << 200 << "{\"version\": \"0.1.0\"}" << false;
        QTest::newRow("server error") << 500 << "{}" << false;
        QTest::newRow("a list") << 200 << "[]" << false;
        QTest::newRow("connection cut") << 200 << "{\"vers" << true;
    }
    void no_offer_and_a_failed_check_emit_nothing_and_report_nothing() {
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(bool, cut);
        FailureCounter counter;
        ScriptedResponse response{.status = status, .framing = ScriptedResponse::Framing::chunked, .path = UPDATE_PATH};
        response.send(body.toStdString());
        if (cut) response.cut();
        server->add(response);
        UpdateCheckThread thread{Updater()};
        QSignalSpy offers(&thread, &UpdateCheckThread::update_available);
        QSignalSpy ended(&thread, &QThread::finished);
        thread.start();
        QVERIFY(ended.wait(20000));
        QCoreApplication::processEvents();
        QCOMPARE(offers.count(), 0);
        QCOMPARE(counter.count.load(), 0);
    }

    void a_download_reports_the_saved_image() {
        quillora::testing::TempHome home;
        fs::create_directory(home.path() / "Downloads");
        const std::string image(12000, 'd');
        server->add(ScriptedResponse{.status = 200, .path = "/Q.dmg"}.send(image));
        const std::string sha256 =
            QCryptographicHash::hash(QByteArray::fromStdString(image), QCryptographicHash::Sha256)
                .toHex()
                .toStdString();
        UpdateDownloadThread thread(Updater(), QString::fromStdString(server->url("/Q.dmg")), sha256);
        QSignalSpy finished(&thread, &UpdateDownloadThread::download_finished);
        QSignalSpy failed(&thread, &UpdateDownloadThread::download_failed);
        thread.start();
        QVERIFY(finished.wait(20000));
        QVERIFY(thread.wait(20000));
        QCOMPARE(failed.count(), 0);
        QCOMPARE(finished.first().first().toString(),
                 QString::fromStdString(
                     (home.path() / "Downloads" / quillora::update_file_name(server->url("/Q.dmg"))).string()));
    }

    void a_failed_download_is_reported_so_it_can_be_offered_again_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("sha256");
        QTest::newRow("server error") << 404 << "";
        QTest::newRow("checksum differs") << 200 << QString(64, 'a');
    }
    void a_failed_download_is_reported_so_it_can_be_offered_again() {
        QFETCH(int, status);
        QFETCH(QString, sha256);
        quillora::testing::TempHome home;
        fs::create_directory(home.path() / "Downloads");
        FailureCounter counter;
        server->add(ScriptedResponse{.status = status, .path = "/Q.dmg"}.send("image"));
        UpdateDownloadThread thread(Updater(), QString::fromStdString(server->url("/Q.dmg")),
                                    sha256.isEmpty() ? std::nullopt : std::optional(sha256.toStdString()));
        QSignalSpy finished(&thread, &UpdateDownloadThread::download_finished);
        QSignalSpy failed(&thread, &UpdateDownloadThread::download_failed);
        thread.start();
        QVERIFY(failed.wait(20000));
        QVERIFY(thread.wait(20000));
        QCOMPARE(finished.count(), 0);
        QVERIFY(!failed.first().first().toString().isEmpty());
        QCOMPARE(counter.count.load(), 0);
        QVERIFY(fs::is_empty(home.path() / "Downloads"));
    }

    void cleanupTestCase() { server.reset(); }
};

QTEST_GUILESS_MAIN(TestUpdateThread)
#include "test_update_thread.moc"
