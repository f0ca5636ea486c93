#include "services/maker/crash_reporter.h"

#include "core/error.h"
#include "core/failure_hook.h"
#include "core/json.h"
#include "core/worker_thread.h"
#include "support/http_test_server.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

using namespace std::chrono_literals;
using quillora::Json;
using quillora::testing::HttpTestServer;
using quillora::testing::ScriptedResponse;

namespace {

// A 45-byte key, configured as 60 base64 characters.
const QByteArray KEY = "qk_test_0123456789abcdefghijklmnopqrstuvwxyz!";
const char* CRASH_PATH = "/api/crashes";

// Puts the handler the test found back when the test ends, so each test
// starts with the crash hooks of no other test.
class HandlerScope {
public:
    HandlerScope() : saved_(quillora::set_failure_handler({})) { quillora::set_failure_handler(saved_); }
    ~HandlerScope() { quillora::set_failure_handler(saved_); }

private:
    quillora::FailureHandler saved_;
};

class FailingWorker : public quillora::WorkerThread {
protected:
    void work() override { throw quillora::ValueError("worker gave up"); }
};

void set_crash_url(const std::string& url) { qputenv("QUILLORA_CRASH_URL", QByteArray::fromStdString(url)); }

std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

// The modes in which the test program is started as a child process.
int run_child_mode(int argc, char** argv) {
    const char* mode = argv[1];
    quillora::crash_reporter::install();
    QCoreApplication app(argc, argv);
    if (std::strcmp(mode, "--report-one-failure") == 0) {
        quillora::report_failure(std::make_exception_ptr(quillora::Error("reported by the child")));
        return 0;
    }
    if (std::strcmp(mode, "--report-a-failure-naming-home") == 0) {
        const std::string home = qEnvironmentVariable("HOME").toStdString();
        quillora::report_failure(
            std::make_exception_ptr(quillora::Error("cannot open " + home + "/Documents/notes.txt")));
        return 0;
    }
    if (std::strcmp(mode, "--throw-in-plain-thread") == 0) {
        std::thread([] { throw quillora::KeyError("escaped a plain thread"); }).join();
        return 0;
    }
    return 2;
}

// Copies this test program to `path`, runnable by its owner.
bool copy_program_to(const QString& path) {
    return QFile::copy(QCoreApplication::applicationFilePath(), path) &&
           QFile::setPermissions(path, QFile::ReadOwner | QFile::ExeOwner);
}

// Runs `program` in one of the child modes, posting to `crash_url`, and waits for its end.
bool run_child(QProcess& child, const QString& program, const QString& mode, const std::string& crash_url) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QUILLORA_CRASH_URL", QString::fromStdString(crash_url));
    child.setProcessEnvironment(environment);
    child.start(program, {mode});
    return child.waitForFinished(20000);
}

}  // namespace

class TestCrashReporter : public QObject {
    Q_OBJECT

    std::unique_ptr<HttpTestServer> server;

    bool has_key() const { return !qgetenv("QUILLORA_API_KEY").isEmpty(); }

    // Installs a recording handler, then the crash hook in front of it.
    void install_after(std::atomic<int>& previous_calls, std::vector<std::size_t>* requests_seen = nullptr) {
        quillora::set_failure_handler([this, &previous_calls, requests_seen](std::exception_ptr) {
            ++previous_calls;
            if (requests_seen) requests_seen->push_back(server->requests().size());
        });
        quillora::crash_reporter::install();
    }

private slots:
    void initTestCase() {
        server = std::make_unique<HttpTestServer>();
        if (!qEnvironmentVariableIsSet("QUILLORA_API_KEY")) qputenv("QUILLORA_API_KEY", KEY.toBase64());
        QCOMPARE(KEY.toBase64().size(), 60);
    }

    void posts_one_ordered_report_after_the_previous_handler() {
        if (!has_key()) QSKIP("runs with a key");
        HandlerScope scope;
        set_crash_url(server->url(CRASH_PATH));
        server->add(ScriptedResponse{.status = 201, .path = CRASH_PATH});
        std::atomic<int> previous_calls{0};
        std::vector<std::size_t> requests_seen;
        install_after(previous_calls, &requests_seen);

        quillora::report_failure(std::make_exception_ptr(quillora::ValueError("bad value \xc3\xa9")));

        QCOMPARE(previous_calls.load(), 1);
        QCOMPARE(requests_seen, std::vector<std::size_t>{0});
        const auto requests = server->requests();
        QCOMPARE(requests.size(), size_t(1));
        const auto& request = requests.front();
        QCOMPARE(request.method, std::string("POST"));
        QCOMPARE(request.target, std::string(CRASH_PATH));
        QCOMPARE(request.header("Content-Type").value_or(""), std::string("application/json"));
        QCOMPARE(request.header("X-API-Key").value_or(""), KEY.toStdString());

        const Json report = quillora::json::loads(request.body);
        QCOMPARE(keys_of(report), (std::vector<std::string>{"app_version", "os_version", "runtime_version",
                                                            "exception_type", "exception_message", "stack_trace"}));
        QCOMPARE(quillora::json::dumps(report), request.body);
        QVERIFY(request.body.find("\\u00e9") != std::string::npos);
        QCOMPARE(report["app_version"].get<std::string>(), std::string("0.1.0"));
        const QString os = QSysInfo::productVersion();
        QCOMPARE(report["os_version"].get<std::string>(), os == "unknown" ? std::string() : os.toStdString());
        QCOMPARE(report["runtime_version"].get<std::string>(), std::string(qVersion()));
        QCOMPARE(report["exception_type"].get<std::string>(), std::string("ValueError"));
        QCOMPARE(report["exception_message"].get<std::string>(), std::string("bad value \xc3\xa9"));
        const std::string trace = report["stack_trace"].get<std::string>();
        QVERIFY2(trace.rfind("Failure trace (most recent call last):\n", 0) == 0, trace.c_str());
        const std::string last_line = "quillora::ValueError: bad value \xc3\xa9\n";
        QVERIFY2(trace.size() > last_line.size() &&
                     trace.compare(trace.size() - last_line.size(), last_line.size(), last_line) == 0,
                 trace.c_str());
    }

    void the_report_names_type_message_and_causes_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("message");
        QTest::newRow("empty message") << 0 << "Error"
                                       << "";
        QTest::newRow("not a standard failure") << 1 << "int"
                                                << "";
        QTest::newRow("raised while handling another") << 2 << "KeyError"
                                                       << "outer";
    }
    void the_report_names_type_message_and_causes() {
        if (!has_key()) QSKIP("runs with a key");
        QFETCH(int, kind);
        QFETCH(QString, type);
        QFETCH(QString, message);
        HandlerScope scope;
        set_crash_url(server->url(CRASH_PATH));
        server->add(ScriptedResponse{.status = 200, .path = CRASH_PATH});
        std::atomic<int> previous_calls{0};
        install_after(previous_calls);
        const size_t before = server->requests().size();

        std::exception_ptr failure;
        if (kind == 0) failure = std::make_exception_ptr(quillora::Error(""));
        if (kind == 1) failure = std::make_exception_ptr(42);
        if (kind == 2) {
            try {
                try {
                    throw quillora::ValueError("inner");
                } catch (...) {
                    std::throw_with_nested(quillora::KeyError("outer"));
                }
            } catch (...) {
                failure = std::current_exception();
            }
        }
        quillora::report_failure(failure);

        QCOMPARE(server->requests().size(), before + 1);
        const Json report = quillora::json::loads(server->requests().back().body);
        QCOMPARE(QString::fromStdString(report["exception_type"].get<std::string>()), type);
        QCOMPARE(QString::fromStdString(report["exception_message"].get<std::string>()), message);
        if (kind == 2) {
            const std::string trace = report["stack_trace"].get<std::string>();
            const size_t inner = trace.find("quillora::ValueError: inner\n");
            const size_t link = trace.find("The above failure was the direct cause of the following failure:\n");
            const size_t outer = trace.find("quillora::KeyError: outer\n");
            QVERIFY2(inner < link && link < outer && outer != std::string::npos, trace.c_str());
        }
    }

    void the_home_folder_is_written_as_a_tilde_data() {
        QTest::addColumn<QString>("message");  // {HOME} stands for the home folder
        QTest::addColumn<QString>("posted");
        QTest::newRow("a file below it") << "cannot open {HOME}/notes.txt"
                                         << "cannot open ~/notes.txt";
        QTest::newRow("the folder itself") << "{HOME}"
                                           << "~";
        QTest::newRow("quoted, twice") << "'{HOME}/a' and \"{HOME}/b\""
                                       << "'~/a' and \"~/b\"";
        QTest::newRow("a longer name") << "{HOME}-old/x and {HOME}2"
                                       << "{HOME}-old/x and {HOME}2";
        QTest::newRow("deeper in another folder") << "/srv{HOME}/x"
                                                  << "/srv{HOME}/x";
    }
    void the_home_folder_is_written_as_a_tilde() {
        if (!has_key()) QSKIP("runs with a key");
        QFETCH(QString, message);
        QFETCH(QString, posted);
        const QString home = qEnvironmentVariable("HOME");
        QVERIFY(home.size() > 1);
        HandlerScope scope;
        set_crash_url(server->url(CRASH_PATH));
        server->add(ScriptedResponse{.status = 200, .path = CRASH_PATH});
        std::atomic<int> previous_calls{0};
        install_after(previous_calls);
        const size_t before = server->requests().size();

        quillora::report_failure(
            std::make_exception_ptr(quillora::Error(QString(message).replace("{HOME}", home).toStdString())));

        QCOMPARE(server->requests().size(), before + 1);
        const Json report = quillora::json::loads(server->requests().back().body);
        QCOMPARE(QString::fromStdString(report["exception_message"].get<std::string>()),
                 QString(posted).replace("{HOME}", home));
        const std::string trace = report["stack_trace"].get<std::string>();
        QVERIFY2(trace.find("quillora::Error: " + QString(posted).replace("{HOME}", home).toStdString() + "\n") !=
                     std::string::npos,
                 trace.c_str());
    }

    void a_report_from_a_program_under_home_holds_no_home_path() {
        if (!has_key()) QSKIP("runs with a key");
        const QString home = qEnvironmentVariable("HOME");
        QVERIFY(home.size() > 1);
        // The program and its version file, installed under the home folder.
        const QString installed = home + "/Applications/Quillora";
        QVERIFY(QDir().mkpath(installed));
        const QString program = installed + "/program";
        QFile::remove(program);
        QFile::remove(installed + "/version.json");
        QVERIFY(copy_program_to(program));
        QVERIFY(QFile::copy(QCoreApplication::applicationDirPath() + "/version.json", installed + "/version.json"));
        server->add(ScriptedResponse{.status = 200, .path = CRASH_PATH});
        const size_t before = server->requests().size();
        QProcess child;
        QVERIFY(run_child(child, program, "--report-a-failure-naming-home", server->url(CRASH_PATH)));
        QCOMPARE(child.exitCode(), 0);

        QCOMPARE(server->requests().size(), before + 1);
        const std::string body = server->requests().back().body;
        QVERIFY2(body.find(home.toStdString()) == std::string::npos, body.c_str());
        const Json report = quillora::json::loads(body);
        QCOMPARE(report["exception_message"].get<std::string>(), std::string("cannot open ~/Documents/notes.txt"));
        // The frames of the program name it by its place below the home folder.
        QVERIFY2(report["stack_trace"].get<std::string>().find("~/Applications/Quillora/program") != std::string::npos,
                 body.c_str());
    }

    void the_hook_swallows_its_own_failures_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("stall");
        QTest::newRow("error status") << CRASH_PATH << 500 << false;
        QTest::newRow("empty address") << "" << 0 << false;
        QTest::newRow("not an address") << "not a url" << 0 << false;
        QTest::newRow("refused connection") << "refused" << 0 << false;
        QTest::newRow("stalled endpoint") << CRASH_PATH << 200 << true;
    }
    void the_hook_swallows_its_own_failures() {
        if (!has_key()) QSKIP("runs with a key");
        QFETCH(QString, path);
        QFETCH(int, status);
        QFETCH(bool, stall);
        HandlerScope scope;
        if (path == CRASH_PATH) {
            set_crash_url(server->url(CRASH_PATH));
            ScriptedResponse response{.status = status, .path = CRASH_PATH, .stall_head = stall};
            server->add(response);
        } else if (path == "refused") {
            std::uint16_t port;
            {
                HttpTestServer closed;
                port = closed.port();
            }
            set_crash_url("http://127.0.0.1:" + std::to_string(port) + CRASH_PATH);
        } else {
            set_crash_url(path.toStdString());
        }
        std::atomic<int> previous_calls{0};
        install_after(previous_calls);
        QElapsedTimer timer;
        timer.start();
        quillora::report_failure(std::make_exception_ptr(quillora::Error("boom")));
        QCOMPARE(previous_calls.load(), 1);
        if (stall) {
            QVERIFY2(timer.elapsed() >= 4500 && timer.elapsed() < 9000, qPrintable(QString::number(timer.elapsed())));
            server->release_stalls();
        }
    }

    void a_failing_previous_handler_ends_the_hook_before_posting() {
        if (!has_key()) QSKIP("runs with a key");
        HandlerScope scope;
        set_crash_url(server->url(CRASH_PATH));
        const size_t before = server->requests().size();
        quillora::set_failure_handler([](std::exception_ptr) { throw quillora::Error("the handler broke"); });
        quillora::crash_reporter::install();
        quillora::report_failure(std::make_exception_ptr(quillora::Error("boom")));
        QTest::qWait(200);
        QCOMPARE(server->requests().size(), before);
    }

    void installing_twice_prints_once_and_posts_twice() {
        if (!has_key()) QSKIP("runs with a key");
        HandlerScope scope;
        set_crash_url(server->url(CRASH_PATH));
        server->add(ScriptedResponse{.status = 200, .path = CRASH_PATH});
        server->add(ScriptedResponse{.status = 200, .path = CRASH_PATH});
        std::atomic<int> previous_calls{0};
        install_after(previous_calls);
        quillora::crash_reporter::install();
        const size_t before = server->requests().size();
        quillora::report_failure(std::make_exception_ptr(quillora::Error("twice")));
        QCOMPARE(previous_calls.load(), 1);
        QCOMPARE(server->requests().size(), before + 2);
    }

    void the_endpoint_is_fixed_when_the_hook_is_installed() {
        if (!has_key()) QSKIP("runs with a key");
        HandlerScope scope;
        set_crash_url(server->url(CRASH_PATH));
        server->add(ScriptedResponse{.status = 200, .path = CRASH_PATH});
        std::atomic<int> previous_calls{0};
        install_after(previous_calls);
        set_crash_url("");
        const size_t before = server->requests().size();
        quillora::report_failure(std::make_exception_ptr(quillora::Error("later")));
        QCOMPARE(server->requests().size(), before + 1);
    }

    void a_failing_worker_thread_is_reported() {
        if (!has_key()) QSKIP("runs with a key");
        HandlerScope scope;
        set_crash_url(server->url(CRASH_PATH));
        server->add(ScriptedResponse{.status = 200, .path = CRASH_PATH});
        std::atomic<int> previous_calls{0};
        install_after(previous_calls);
        const size_t before = server->requests().size();
        FailingWorker worker;
        worker.start();
        QVERIFY(worker.wait(20000));
        QCOMPARE(server->requests().size(), before + 1);
        const Json report = quillora::json::loads(server->requests().back().body);
        QCOMPARE(report["exception_message"].get<std::string>(), std::string("worker gave up"));
    }

    void a_failure_that_ends_a_plain_thread_is_reported_before_the_process_aborts() {
        if (!has_key()) QSKIP("runs with a key");
        server->add(ScriptedResponse{.status = 200, .path = CRASH_PATH});
        const size_t before = server->requests().size();
        QProcess child;
        QVERIFY(run_child(child, QCoreApplication::applicationFilePath(), "--throw-in-plain-thread",
                          server->url(CRASH_PATH)));
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        QVERIFY(child.readAllStandardError().contains("quillora::KeyError: escaped a plain thread"));
        QCOMPARE(server->requests().size(), before + 1);
        const Json report = quillora::json::loads(server->requests().back().body);
        QCOMPARE(report["exception_type"].get<std::string>(), std::string("KeyError"));
    }

    void without_a_version_file_nothing_is_posted() {
        if (!has_key()) QSKIP("runs with a key");
        QTemporaryDir dir;
        const QString copy = dir.filePath("program");
        QVERIFY(copy_program_to(copy));
        const size_t before = server->requests().size();
        QProcess child;
        QVERIFY(run_child(child, copy, "--report-one-failure", server->url(CRASH_PATH)));
        QCOMPARE(child.exitCode(), 0);
        QVERIFY(child.readAllStandardError().contains("quillora::Error: reported by the child"));
        QTest::qWait(200);
        QCOMPARE(server->requests().size(), before);
    }

    void without_a_key_no_report_goes_out() {
        if (has_key()) QSKIP("runs without a key");
        HandlerScope scope;
        set_crash_url(server->url(CRASH_PATH));
        std::atomic<int> previous_calls{0};
        install_after(previous_calls);
        quillora::report_failure(std::make_exception_ptr(quillora::Error("no key")));
        QCOMPARE(previous_calls.load(), 1);
        QTest::qWait(200);
        QVERIFY(server->requests().empty());
    }

    void cleanupTestCase() { server.reset(); }
};

int main(int argc, char** argv) {
    if (argc == 2 && std::strncmp(argv[1], "--", 2) == 0) return run_child_mode(argc, argv);
    QCoreApplication app(argc, argv);
    TestCrashReporter test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_crash_reporter.moc"
