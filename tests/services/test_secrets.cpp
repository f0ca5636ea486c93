#include "services/secrets.h"

#include "models/identifiers.h"

#include <QFuture>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <cstdio>
#include <thread>

using quillora::NoKeychainError;
using quillora::SecretNotFoundError;
using quillora::secrets;
using quillora::SecretsError;

namespace {

// A key no other test run uses.
std::string fresh_key(const char* name) { return std::string("test_") + name + "_" + quillora::generate_id(); }

// What another program finds in the Secret Service for our service and `key`.
QStringList secret_tool(const QStringList& arguments) {
    QProcess tool;
    tool.start("secret-tool", arguments);
    if (!tool.waitForFinished(10000)) return {"secret-tool did not finish"};
    return {QString::fromUtf8(tool.readAllStandardOutput()), QString::fromUtf8(tool.readAllStandardError())};
}

// Run as a child process: one read of the API key, its outcome on stdout.
int probe_store() {
    try {
        const auto value = secrets().get(quillora::OPENAI_API_KEY);
        std::printf("read: %s\n", value ? "value" : "none");
        return 0;
    } catch (const NoKeychainError& error) {
        std::printf("no keychain: %s\n", error.what());
        return 4;
    } catch (const SecretsError& error) {
        std::printf("error: %s\n", error.what());
        return 3;
    }
}

// The keychain, with the calls that reach it counted and the thread of the
// last write kept; its next read may fail as a locked keychain's does.
class CountingKeychain : public quillora::SecretsStore {
public:
    std::optional<std::string> get(const std::string& key) override {
        ++reads;
        if (fail_next_read.exchange(false)) throw SecretsError("the keychain is locked");
        return keychain_.get(key);
    }
    void set(const std::string& key, const std::string& value) override {
        write_thread = QThread::currentThread();
        keychain_.set(key, value);
    }
    void remove(const std::string& key) override { keychain_.remove(key); }

    std::atomic<int> reads = 0;
    std::atomic<bool> fail_next_read = false;
    std::atomic<QThread*> write_thread = nullptr;

private:
    quillora::KeychainStore keychain_;
};

}  // namespace

class TestSecrets : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY2(qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"),
                 "run through scripts/test, which starts the Secret Service");
    }

    void get_of_a_key_never_stored_returns_none() {
        QCOMPARE(secrets().get(fresh_key("missing")), std::optional<std::string>());
    }

    void values_come_back_unchanged_data() {
        QTest::addColumn<QByteArray>("value");
        QTest::newRow("api key") << QByteArray("sk-proj-AbC123_xyz");
        QTest::newRow("empty") << QByteArray("");
        QTest::newRow("non-ASCII") << QByteArray("cl\xc3\xa9 \xe2\x9c\x93 \xe9\x8d\xb5 \xf0\x9f\x94\x91");
        QTest::newRow("blanks and lines") << QByteArray("  two\nlines \t");
        QTest::newRow("long") << QByteArray(5000, 'k');
    }
    void values_come_back_unchanged() {
        QFETCH(QByteArray, value);
        const std::string key = fresh_key("round_trip");
        secrets().set(key, value.toStdString());
        QCOMPARE(secrets().get(key), std::optional<std::string>(value.toStdString()));
        secrets().remove(key);
    }

    void set_twice_leaves_one_item_with_the_second_value() {
        const std::string key = fresh_key("replace");
        secrets().set(key, "first");
        secrets().set(key, "second");
        QCOMPARE(secrets().get(key), std::optional<std::string>("second"));
        const QStringList found =
            secret_tool({"search", "--all", "server", "Quillora", "user", QString::fromStdString(key)});
        QCOMPARE(found.join("").count("secret = "), 1);
        QVERIFY2(found.join("").contains("secret = second"), qPrintable(found.join("")));
        secrets().remove(key);
    }

    void the_item_is_found_again_by_another_program() {
        const std::string key = fresh_key("outlives");
        secrets().set(key, "kept");
        const QStringList found = secret_tool({"lookup", "server", "Quillora", "user", QString::fromStdString(key)});
        QCOMPARE(found.value(0), QString("kept"));
        secrets().remove(key);
    }

    void delete_of_a_missing_key_raises_not_found() {
        QVERIFY_THROWS_EXCEPTION(SecretNotFoundError, secrets().remove(fresh_key("never")));
    }

    void delete_then_get_returns_none() {
        const std::string key = fresh_key("delete");
        secrets().set(key, "gone soon");
        secrets().remove(key);
        QCOMPARE(secrets().get(key), std::optional<std::string>());
        QVERIFY_THROWS_EXCEPTION(SecretNotFoundError, secrets().remove(key));
    }

    void the_store_works_from_threads_without_event_loops() {
        // One thread's use ends before the others start: later users must not
        // depend on a thread that is gone.
        const std::string first = fresh_key("thread");
        std::thread([&] { secrets().set(first, "from an ended thread"); }).join();
        std::atomic<int> correct = 0;
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([&, i] {
                const std::string key = fresh_key("thread");
                const std::string value = "value " + std::to_string(i);
                try {
                    secrets().set(key, value);
                    if (secrets().get(key) == value && secrets().get(first) == "from an ended thread") ++correct;
                    secrets().remove(key);
                } catch (const SecretsError&) {}
            });
        }
        for (auto& thread : threads) thread.join();
        QCOMPARE(correct.load(), 4);
        secrets().remove(first);
    }

    // ---- the process's store: each key read once, kept current by its writes ----

    void a_key_is_read_once_and_what_the_store_writes_is_read_back_from_memory() {
        CountingKeychain keychain;
        quillora::CachedSecretsStore store(keychain);
        const std::string key = fresh_key("cached");
        quillora::KeychainStore().set(key, "from an earlier run");
        QCOMPARE(store.get(key), std::optional<std::string>("from an earlier run"));
        QCOMPARE(store.get(key), std::optional<std::string>("from an earlier run"));
        QCOMPARE(keychain.reads.load(), 1);
        store.set(key, "replaced");
        QCOMPARE(store.get(key), std::optional<std::string>("replaced"));
        QCOMPARE(quillora::KeychainStore().get(key), std::optional<std::string>("replaced"));
        store.remove(key);
        QCOMPARE(store.get(key), std::optional<std::string>());
        QCOMPARE(quillora::KeychainStore().get(key), std::optional<std::string>());
        QCOMPARE(keychain.reads.load(), 1);
    }

    void a_failed_read_keeps_nothing_so_the_next_one_asks_again() {
        CountingKeychain keychain;
        quillora::CachedSecretsStore store(keychain);
        const std::string key = fresh_key("locked");
        quillora::KeychainStore().set(key, "behind the lock");
        keychain.fail_next_read = true;
        QVERIFY_THROWS_EXCEPTION(SecretsError, store.get(key));
        QCOMPARE(store.get(key), std::optional<std::string>("behind the lock"));
        QCOMPARE(keychain.reads.load(), 2);
        store.remove(key);
    }

    void later_operations_run_off_the_callers_thread_in_the_order_asked() {
        CountingKeychain keychain;
        quillora::CachedSecretsStore store(keychain);
        const std::string key = fresh_key("later");
        const QFuture<quillora::SecretWrite> written = store.set_later(key, "stored later");
        const QFuture<quillora::SecretReading> read = store.get_later(key);
        QTRY_VERIFY_WITH_TIMEOUT(written.isFinished() && read.isFinished(), 10000);
        written.result().check();
        QCOMPARE(read.result().value(), std::optional<std::string>("stored later"));
        QVERIFY(keychain.write_thread.load() != QThread::currentThread());
        // Known now: ready at once, without the keychain.
        const int reads = keychain.reads.load();
        QVERIFY(store.get_later(key).isFinished());
        QCOMPARE(keychain.reads.load(), reads);

        // A failure comes back in the outcome and is thrown where it is looked at.
        keychain.fail_next_read = true;
        const QFuture<quillora::SecretReading> failing = store.get_later(fresh_key("unknown"));
        QTRY_VERIFY_WITH_TIMEOUT(failing.isFinished(), 10000);
        QVERIFY_THROWS_EXCEPTION(SecretsError, failing.result().value());
        store.remove(key);
    }

    void an_outcome_reaches_a_receiver_only_while_it_lives() {
        CountingKeychain keychain;
        quillora::CachedSecretsStore store(keychain);
        const std::string key = fresh_key("receiver");
        int delivered = 0;
        auto gone = std::make_unique<QObject>();
        quillora::when_ready(store.set_later(key, "v"), gone.get(), [&](const quillora::SecretWrite&) { ++delivered; });
        gone.reset();
        QObject kept;
        bool done = false;
        quillora::when_ready(store.get_later(key), &kept, [&](const quillora::SecretReading& reading) {
            done = reading.value() == std::optional<std::string>("v");
        });
        QTRY_VERIFY_WITH_TIMEOUT(done, 10000);
        QCOMPARE(delivered, 0);
        store.remove(key);
    }

    void a_missing_secret_service_is_a_clear_error_and_writes_no_file_data() {
        QTest::addColumn<bool>("with_bus");
        QTest::newRow("no session bus") << false;
        QTest::newRow("a session bus without a Secret Service") << true;
    }
    void a_missing_secret_service_is_a_clear_error_and_writes_no_file() {
        QFETCH(bool, with_bus);
        QTemporaryDir home;
        QTemporaryDir bus_dir;
        // A bus of our own that can start no service at all.
        QProcess bus;
        QString bus_address = "unix:path=" + bus_dir.path() + "/no-bus";
        if (with_bus) {
            const QString config = bus_dir.path() + "/bus.conf";
            QFile file(config);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(
                "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                "<busconfig><type>session</type><listen>unix:path=" +
                bus_dir.path().toUtf8() +
                "/bus</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                "<allow own=\"*\"/></policy></busconfig>\n");
            file.close();
            bus.start("dbus-daemon", {"--config-file=" + config, "--nofork", "--nopidfile", "--print-address=1"});
            QVERIFY(bus.waitForReadyRead(10000));
            bus_address = QString::fromUtf8(bus.readLine()).trimmed();
        }
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QUILLORA_SECRETS_PROBE", "1");
        environment.insert("HOME", home.path());
        environment.insert("XDG_CONFIG_HOME", home.path() + "/config");
        environment.insert("XDG_DATA_HOME", home.path() + "/data");
        environment.insert("DBUS_SESSION_BUS_ADDRESS", bus_address);
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForFinished(60000));
        if (with_bus) {
            bus.terminate();
            bus.waitForFinished(10000);
        }
        const QString output = QString::fromUtf8(child.readAllStandardOutput());
        QCOMPARE(child.exitCode(), 4);
        QVERIFY2(output.startsWith("no keychain: ") && output.contains("Secret Service"), qPrintable(output));
        QCOMPARE(QDir(home.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    }
};

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsSet("QUILLORA_SECRETS_PROBE")) return probe_store();
    TestSecrets test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_secrets.moc"
