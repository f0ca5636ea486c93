#include "ui/threads/model_download_thread.h"

#include "core/error.h"
#include "core/failure_hook.h"
#include "support/http_test_server.h"
#include "support/temp_home.h"
#include "support/zip_builder.h"

#include <QSignalSpy>
#include <QtTest>

#include <atomic>
#include <memory>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillora::ModelDownloadThread;
using quillora::Updater;
using quillora::testing::HttpTestServer;
using quillora::testing::make_zip;
using quillora::testing::ScriptedResponse;

namespace {

const char* MODEL_PATH = "/embeddinggemma-onnx.zip";
const char* VOSK_PATH = "/vosk-model-small-en-us-0.15.zip";

const std::string ARCHIVE =
    make_zip({{"tokenizer.json", "{}"}, {"onnx/model_q4.onnx", quillora::testing::incompressible_bytes(30000)}});

// What one worker reported, in the order the main thread received it.
struct Reports : QObject {
    QStringList events;
    bool done = false;

    explicit Reports(ModelDownloadThread& thread) {
        connect(&thread, &ModelDownloadThread::progress, this, [this](int percent, int downloaded, int total) {
            events << QString("progress %1 %2 %3").arg(percent).arg(downloaded).arg(total);
        });
        connect(&thread, &ModelDownloadThread::download_finished, this, [this](bool success, const QString& error) {
            events << QString("finished %1 %2").arg(success).arg(error.isEmpty() ? "-" : "message");
            done = true;
        });
    }
};

// Waits until the thread's run has ended, so it can be destroyed.
void wait_for_end(ModelDownloadThread& thread) { QVERIFY(thread.wait(20000)); }

}  // namespace

class TestModelDownloadThread : public QObject {
    Q_OBJECT

    std::unique_ptr<HttpTestServer> server;

private slots:
    void initTestCase() {
        server = std::make_unique<HttpTestServer>();
        qputenv("QUILLORA_MODEL_URL", QByteArray::fromStdString(server->url(MODEL_PATH)));
        qputenv("QUILLORA_VOSK_MODEL_URL", QByteArray::fromStdString(server->url(VOSK_PATH)));
    }

    void every_progress_arrives_before_the_result() {
        quillora::testing::TempHome home;
        const fs::path models = home.path() / "models";
        server->add(ScriptedResponse{.status = 200, .path = MODEL_PATH}
                        .send(ARCHIVE.substr(0, 9000))
                        .pause(20ms)
                        .send(ARCHIVE.substr(9000)));
        ModelDownloadThread thread(Updater(), models.string());
        Reports reports(thread);
        thread.start();
        QTRY_VERIFY_WITH_TIMEOUT(reports.done, 20000);
        wait_for_end(thread);

        const int total = static_cast<int>(ARCHIVE.size());
        QVERIFY(reports.events.size() >= 3);
        QCOMPARE(reports.events.front(), QString("progress 0 0 %1").arg(total));
        QCOMPARE(reports.events.back(), QString("finished 1 -"));
        for (int i = 0; i + 1 < reports.events.size(); ++i) QVERIFY(reports.events[i].startsWith("progress "));
        QVERIFY(reports.events[reports.events.size() - 2].startsWith("progress 100 "));
        QVERIFY(fs::exists(models / "embeddinggemma-onnx/onnx/model_q4.onnx"));
        QVERIFY(!fs::exists(models / "models.zip"));
    }

    void a_server_without_a_length_gives_no_progress() {
        quillora::testing::TempHome home;
        server->add(
            ScriptedResponse{.status = 200, .framing = ScriptedResponse::Framing::close, .path = MODEL_PATH}.send(
                ARCHIVE));
        ModelDownloadThread thread(Updater(), (home.path() / "models").string());
        Reports reports(thread);
        thread.start();
        QTRY_VERIFY_WITH_TIMEOUT(reports.done, 20000);
        wait_for_end(thread);
        QCOMPARE(reports.events, QStringList{"finished 1 -"});
    }

    void a_failure_is_reported_through_the_result_not_as_a_crash_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("error answer") << 503 << QByteArray("busy");
        QTest::newRow("not an archive") << 200 << QByteArray("not a zip");
    }
    void a_failure_is_reported_through_the_result_not_as_a_crash() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        quillora::testing::TempHome home;
        std::atomic<int> crashes{0};
        auto previous = quillora::set_failure_handler([&](std::exception_ptr) { ++crashes; });
        server->add(ScriptedResponse{.status = status, .path = MODEL_PATH}.send(body.toStdString()));
        ModelDownloadThread thread(Updater(), (home.path() / "models").string());
        QString error;
        bool success = true;
        connect(&thread, &ModelDownloadThread::download_finished, this, [&](bool ok, const QString& message) {
            success = ok;
            error = message;
        });
        thread.start();
        QTRY_VERIFY_WITH_TIMEOUT(!error.isEmpty(), 20000);
        wait_for_end(thread);
        quillora::set_failure_handler(previous);
        QVERIFY(!success);
        QCOMPARE(crashes.load(), 0);
        QVERIFY(!fs::exists(home.path() / "models/embeddinggemma-onnx"));
    }

    void a_given_download_function_runs_in_place_of_the_embedding_model() {
        quillora::testing::TempHome home;
        const fs::path models = home.path() / "models";
        server->add(ScriptedResponse{.status = 200, .path = VOSK_PATH}.send(
            make_zip({{"vosk-model-small-en-us-0.15/conf/model.conf", "c"}})));
        const Updater updater;
        ModelDownloadThread thread(updater, models.string(),
                                   [&updater](const std::string& dest, const quillora::ProgressCallback& progress) {
                                       updater.download_vosk_model(dest, progress);
                                   });
        Reports reports(thread);
        thread.start();
        QTRY_VERIFY_WITH_TIMEOUT(reports.done, 20000);
        wait_for_end(thread);
        QCOMPARE(reports.events.back(), QString("finished 1 -"));
        QVERIFY(fs::exists(models / "vosk-model-small-en-us-0.15/conf/model.conf"));
        QVERIFY(!fs::exists(models / "embeddinggemma-onnx"));
    }

    void two_starters_share_one_download() {
        quillora::testing::TempHome home;
        const fs::path models = home.path() / "models";
        const size_t before = server->requests().size();
        server->add(ScriptedResponse{.status = 200, .path = MODEL_PATH}
                        .send(ARCHIVE.substr(0, 10000))
                        .stall()
                        .send(ARCHIVE.substr(10000)));

        ModelDownloadThread first(Updater(), models.string());
        Reports first_reports(first);
        first.start();
        QVERIFY(server->wait_for_requests(before + 1));
        QTRY_VERIFY_WITH_TIMEOUT(!first_reports.events.isEmpty(), 20000);

        // The second starter names the same folder in another spelling.
        ModelDownloadThread second(Updater(), (home.path() / "x/../models/").string());
        Reports second_reports(second);
        second.start();
        // It joins where the download is, before the rest of the body arrives.
        QTRY_VERIFY_WITH_TIMEOUT(!second_reports.events.isEmpty(), 20000);
        server->release_stalls();

        QTRY_VERIFY_WITH_TIMEOUT(first_reports.done && second_reports.done, 20000);
        wait_for_end(first);
        wait_for_end(second);
        QCOMPARE(server->requests().size(), before + 1);
        QCOMPARE(first_reports.events.back(), QString("finished 1 -"));
        QCOMPARE(second_reports.events.back(), QString("finished 1 -"));
        QVERIFY(second_reports.events[second_reports.events.size() - 2].startsWith("progress 100 "));
        QVERIFY(fs::exists(models / "embeddinggemma-onnx/onnx/model_q4.onnx"));
    }

    void a_shared_failure_reaches_every_starter() {
        quillora::testing::TempHome home;
        const fs::path models = home.path() / "models";
        server->add(ScriptedResponse{.status = 200, .path = MODEL_PATH}
                        .header("Content-Length", "50000")
                        .send(std::string(9000, 'z'))
                        .stall()
                        .cut());
        ModelDownloadThread first(Updater(), models.string());
        Reports first_reports(first);
        first.start();
        QTRY_VERIFY_WITH_TIMEOUT(!first_reports.events.isEmpty(), 20000);
        ModelDownloadThread second(Updater(), models.string());
        Reports second_reports(second);
        second.start();
        QTRY_VERIFY_WITH_TIMEOUT(!second_reports.events.isEmpty(), 20000);
        server->release_stalls();
        QTRY_VERIFY_WITH_TIMEOUT(first_reports.done && second_reports.done, 20000);
        wait_for_end(first);
        wait_for_end(second);
        QCOMPARE(first_reports.events.back(), QString("finished 0 message"));
        QCOMPARE(second_reports.events.back(), QString("finished 0 message"));
        QCOMPARE(fs::is_empty(models), true);
    }

    void joining_follows_the_running_download_and_never_starts_one() {
        quillora::testing::TempHome home;
        const fs::path models = home.path() / "models";
        const size_t before = server->requests().size();
        // Nothing runs: the join returns at once and starts nothing.
        QVERIFY(!Updater().models_download_running(models.string()));
        QVERIFY(!Updater().join_models_download(models.string()));
        QCOMPARE(server->requests().size(), before);
        QVERIFY(!fs::exists(models));

        server->add(ScriptedResponse{.status = 200, .path = MODEL_PATH}
                        .send(ARCHIVE.substr(0, 10000))
                        .stall()
                        .send(ARCHIVE.substr(10000)));
        ModelDownloadThread starter(Updater(), models.string());
        Reports starter_reports(starter);
        starter.start();
        QTRY_VERIFY_WITH_TIMEOUT(!starter_reports.events.isEmpty(), 20000);
        // Another spelling of the folder names the same download.
        QVERIFY(Updater().models_download_running((home.path() / "x/../models/").string()));
        ModelDownloadThread joiner(Updater(), models.string(),
                                   [](const std::string& dest, const quillora::ProgressCallback& report) {
                                       if (!Updater().join_models_download(dest, report))
                                           throw quillora::Error("nothing to join");
                                   });
        Reports joiner_reports(joiner);
        joiner.start();
        QTRY_VERIFY_WITH_TIMEOUT(!joiner_reports.events.isEmpty(), 20000);
        server->release_stalls();
        QTRY_VERIFY_WITH_TIMEOUT(starter_reports.done && joiner_reports.done, 20000);
        wait_for_end(starter);
        wait_for_end(joiner);
        QCOMPARE(server->requests().size(), before + 1);
        QCOMPARE(joiner_reports.events.back(), QString("finished 1 -"));
        QVERIFY(fs::exists(models / "embeddinggemma-onnx/onnx/model_q4.onnx"));
        // Once it ended there is nothing left to join.
        QVERIFY(!Updater().models_download_running(models.string()));
        QVERIFY(!Updater().join_models_download(models.string()));
    }

    void cleanupTestCase() { server.reset(); }
};

QTEST_GUILESS_MAIN(TestModelDownloadThread)
#include "test_model_download_thread.moc"
