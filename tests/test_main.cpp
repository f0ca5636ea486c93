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

QTEST_GUILESS_MAIN(TestMain)
#include "test_main.moc"
