#include "core/json.h"
#include "support/http_test_server.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

// The program as a whole, started as a user would start it.
class TestMain : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void starts_and_reports_its_version();
    void a_missing_version_file_ends_start_up_with_status_1();
    void the_recogniser_child_mode_runs_before_anything_of_the_application();
    void a_start_up_failure_exits_with_status_1_and_posts_one_report();
    void start_up_loads_none_of_the_libraries_that_only_some_work_needs();
};

void TestMain::starts_and_reports_its_version() {
    QProcess program;
    program.start(QStringLiteral(QUILLORA_EXECUTABLE), {});
    QVERIFY(program.waitForFinished(20000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
    QCOMPARE(program.readAllStandardOutput().trimmed(), QByteArray("Quillora 0.1.0"));
}

void TestMain::a_missing_version_file_ends_start_up_with_status_1() {
    QTemporaryDir dir;
    const QString copy = dir.filePath(QStringLiteral("quillora"));
    QVERIFY(QFile::copy(QStringLiteral(QUILLORA_EXECUTABLE), copy));
    QVERIFY(QFile::setPermissions(copy, QFile::ReadOwner | QFile::ExeOwner));
    QProcess program;
    program.start(copy, {});
    QVERIFY(program.waitForFinished(20000));
    QCOMPARE(program.exitCode(), 1);
    QVERIFY(program.readAllStandardError().contains("version.json"));
}

void TestMain::the_recogniser_child_mode_runs_before_anything_of_the_application() {
    // Without version.json beside it, a normal start would end with status 1.
    QTemporaryDir dir;
    const QString copy = dir.filePath(QStringLiteral("quillora"));
    QVERIFY(QFile::copy(QStringLiteral(QUILLORA_EXECUTABLE), copy));
    QVERIFY(QFile::setPermissions(copy, QFile::ReadOwner | QFile::ExeOwner));
    QProcess program;
    // Started without the two channels the mode needs.
    program.start(copy, {QStringLiteral("--quillora-transcriber-child"), QStringLiteral("3"), QStringLiteral("4")});
    QVERIFY(program.waitForFinished(20000));
    QCOMPARE(program.exitCode(), 2);
    QVERIFY(program.readAllStandardOutput().isEmpty());
    const QByteArray errors = program.readAllStandardError();
    QVERIFY(errors.contains("descriptors"));
    QVERIFY(!errors.contains("version.json"));
}

// A version that is not text fails the start-up's own reading of the file,
// while the crash report can still name it.
void TestMain::a_start_up_failure_exits_with_status_1_and_posts_one_report() {
    quillora::testing::HttpTestServer server;
    server.add(quillora::testing::ScriptedResponse{.status = 200, .path = "/api/crashes"});
    QTemporaryDir dir;
    const QString copy = dir.filePath(QStringLiteral("quillora"));
    QVERIFY(QFile::copy(QStringLiteral(QUILLORA_EXECUTABLE), copy));
    QVERIFY(QFile::setPermissions(copy, QFile::ReadOwner | QFile::ExeOwner));
    QFile version(dir.filePath(QStringLiteral("version.json")));
    QVERIFY(version.open(QIODevice::WriteOnly));
    version.write(R"({"version": 5})");
    version.close();

    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QUILLORA_CRASH_URL"), QString::fromStdString(server.url("/api/crashes")));
    environment.insert(QStringLiteral("QUILLORA_API_KEY"), QString::fromLatin1(QByteArray("start-up key").toBase64()));
    program.setProcessEnvironment(environment);
    program.start(copy, {});
    QVERIFY(program.waitForFinished(20000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 1);
    QVERIFY(program.readAllStandardError().contains("version"));

    const auto requests = server.requests();
    QCOMPARE(requests.size(), size_t(1));
    QCOMPARE(requests.front().header("X-API-Key").value_or(""), std::string("start-up key"));
    const quillora::Json report = quillora::json::loads(requests.front().body);
    QCOMPARE(report["app_version"].get<std::string>(), std::string("5"));
    QCOMPARE(report["exception_type"].get<std::string>(), std::string("Error"));
    QVERIFY(report["exception_message"].get<std::string>().find("version") != std::string::npos);
}

// The embedding runtime, the speech recogniser (and the numeric libraries
// beneath it) and the PDF reader are loaded when their work first runs.
void TestMain::start_up_loads_none_of_the_libraries_that_only_some_work_needs() {
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LD_DEBUG"), QStringLiteral("files"));
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(QUILLORA_EXECUTABLE), {});
    QVERIFY(program.waitForFinished(20000));
    QCOMPARE(program.exitCode(), 0);
    const QString loads = QString::fromLocal8Bit(program.readAllStandardError());
    QVERIFY2(loads.contains(QStringLiteral("libQt6Core")), "the loader reported nothing");
    for (const char* library : {"libonnxruntime", "libpocketsphinx", "libsphinxbase", "libblas", "liblapack",
                                "libpoppler", "libquillora_pdf", "libvosk"}) {
        QVERIFY2(!loads.contains(QLatin1String(library)), library);
    }
}

QTEST_GUILESS_MAIN(TestMain)
#include "test_main.moc"
