#include "platform/opener.h"

#include "support/recording_opener.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QMutex>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <filesystem>
#include <memory>

namespace fs = std::filesystem;
using quillora::testing::OpenerAction;
using quillora::testing::OpenerCall;
using quillora::testing::ScopedOpener;

namespace {

const QString FILE_MANAGER = QStringLiteral("org.freedesktop.FileManager1");

// A file manager on the session bus that only records what it is asked to show.
class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

public:
    struct Request {
        QStringList uris;
        QString startup_id;
    };

    QList<Request> requests() {
        QMutexLocker locker(&lock_);
        return requests_;
    }

public slots:
    void ShowItems(const QStringList& uris, const QString& startup_id) {
        QMutexLocker locker(&lock_);
        requests_.append({uris, startup_id});
    }

private:
    QMutex lock_;
    QList<Request> requests_;
};

// Owns the service name on a connection of its own, answering on a thread of
// its own while the opener's call blocks the test's thread.
class FileManagerService {
public:
    FileManagerService() : connection_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, CONNECTION)) {
        thread_.start();
        manager_.moveToThread(&thread_);
        registered_ = connection_.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &manager_,
                                                 QDBusConnection::ExportAllSlots) &&
                      connection_.registerService(FILE_MANAGER);
    }
    ~FileManagerService() {
        connection_.unregisterService(FILE_MANAGER);
        connection_.unregisterObject(QStringLiteral("/org/freedesktop/FileManager1"));
        QDBusConnection::disconnectFromBus(CONNECTION);
        thread_.quit();
        thread_.wait();
    }
    bool registered() const { return registered_; }
    FakeFileManager& manager() { return manager_; }

private:
    static inline const QString CONNECTION = QStringLiteral("fake_file_manager");
    QDBusConnection connection_;
    QThread thread_;
    FakeFileManager manager_;
    bool registered_ = false;
};

// A stub xdg-open first on PATH that writes its arguments, one per line, to a
// file once it has run.
class StubXdgOpen {
public:
    StubXdgOpen() : original_path_(qgetenv("PATH")) {
        const QString script = folder_.filePath(QStringLiteral("xdg-open"));
        QFile file(script);
        if (!file.open(QIODevice::WriteOnly)) qFatal("cannot write the stub xdg-open");
        file.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$@\" > '%1.part' && mv '%1.part' '%1'\n")
                       .arg(record_path())
                       .toUtf8());
        file.close();
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv("PATH", folder_.path().toUtf8() + ":" + original_path_);
    }
    ~StubXdgOpen() { qputenv("PATH", original_path_); }

    QString record_path() const { return folder_.filePath(QStringLiteral("arguments")); }
    bool ran() const { return QFile::exists(record_path()); }
    QStringList arguments() const {
        QFile file(record_path());
        if (!file.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

private:
    QTemporaryDir folder_;
    QByteArray original_path_;
};

// A file whose path holds blanks and non-ASCII letters.
fs::path make_awkward_file(const QTemporaryDir& root) {
    const fs::path folder = fs::path(root.path().toStdString()) / "Meeting notes";
    fs::create_directories(folder);
    const fs::path file = folder / "Zoë résumé.md";
    QFile(QString::fromStdString(file.string())).open(QIODevice::WriteOnly);
    return file;
}

QString file_uri_of_folder(const QTemporaryDir& root) {
    return QStringLiteral("file://") + QString::fromLatin1(QUrl::toPercentEncoding(root.path(), "/"));
}

}  // namespace

class TestOpener : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY2(QDBusConnection::sessionBus().isConnected(), "the tests need a session bus"); }

    void reveal_asks_the_file_manager_for_the_file_uri() {
        QTemporaryDir root;
        const fs::path file = make_awkward_file(root);
        FileManagerService service;
        QVERIFY(service.registered());
        StubXdgOpen xdg_open;

        quillora::platform::reveal_path(file);

        const auto requests = service.manager().requests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].uris,
                 QStringList{file_uri_of_folder(root) + "/Meeting%20notes/Zo%C3%AB%20r%C3%A9sum%C3%A9.md"});
        QCOMPARE(requests[0].startup_id, QString());
        QTest::qWait(200);
        QVERIFY(!xdg_open.ran());
    }

    void reveal_without_a_file_manager_opens_the_folder() {
        QVERIFY(!QDBusConnection::sessionBus().interface()->isServiceRegistered(FILE_MANAGER));
        QTemporaryDir root;
        const fs::path file = make_awkward_file(root);
        StubXdgOpen xdg_open;

        quillora::platform::reveal_path(file);

        QTRY_VERIFY(xdg_open.ran());
        QCOMPARE(xdg_open.arguments(), QStringList{QString::fromStdString(file.parent_path().string())});
    }

    void open_hands_the_absolute_path_to_xdg_open_as_one_argument() {
        QTemporaryDir root;
        const fs::path file = make_awkward_file(root);
        StubXdgOpen xdg_open;
        const fs::path previous = fs::current_path();
        fs::current_path(file.parent_path());

        // A name that starts with a dash reaches xdg-open as a path, not an option.
        QFile(QStringLiteral("-rf notes.txt")).open(QIODevice::WriteOnly);
        quillora::platform::open_path("-rf notes.txt");
        fs::current_path(previous);

        QTRY_VERIFY(xdg_open.ran());
        const fs::path expected = file.parent_path() / "-rf notes.txt";
        QCOMPARE(xdg_open.arguments(), QStringList{QString::fromStdString(expected.string())});
    }

    void a_recording_opener_takes_every_call_while_installed() {
        {
            ScopedOpener opener;
            quillora::platform::open_path("/tmp/a b.pdf");
            quillora::platform::reveal_path("/tmp/c.wav");
            QCOMPARE(opener->calls(), (std::vector<OpenerCall>{{OpenerAction::Open, "/tmp/a b.pdf"},
                                                               {OpenerAction::Reveal, "/tmp/c.wav"}}));
        }
        // Afterwards the desktop's opener is back.
        StubXdgOpen xdg_open;
        quillora::platform::open_path("/tmp");
        QTRY_VERIFY(xdg_open.ran());
        QCOMPARE(xdg_open.arguments(), QStringList{QStringLiteral("/tmp")});
    }
};

QTEST_GUILESS_MAIN(TestOpener)
#include "test_opener.moc"
