#include "services/http/http_client.h"

#include "support/http_test_server.h"
#include "support/temp_home.h"
#include "support/test_files.h"

#include <QSslSocket>
#include <QTimer>
#include <QtTest>

#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>
#include <tuple>

using namespace std::chrono_literals;
using quillora::http::HttpError;
using quillora::testing::closed_port;
using quillora::testing::HttpTestServer;
using quillora::testing::ScriptedResponse;
using quillora::testing::served_file;
using quillora::testing::with_range;
using quillora::testing::without_range;
using Scheme = HttpTestServer::Scheme;
using Framing = ScriptedResponse::Framing;
using HookCall = std::tuple<long long, int, long long>;

Q_DECLARE_METATYPE(Framing)
Q_DECLARE_METATYPE(std::vector<HookCall>)
Q_DECLARE_METATYPE(std::vector<std::string>)

using quillora::testing::read_file;
using quillora::testing::write_file;

namespace {

std::string pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
    return bytes;
}

// The most memory this process has held so far.
long long peak_memory_bytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<long long>(usage.ru_maxrss) * 1024;
}

// What a transfer under test does with a server that never stops sending.
using Transfer = std::function<void(const std::string& url)>;

}  // namespace

Q_DECLARE_METATYPE(Transfer)

class TestHttpClient : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { quillora::testing::trust_test_certificate(); }

    void fetch_follows_redirects_to_the_final_body() {
        HttpTestServer server;
        server.add(ScriptedResponse{.status = 302, .path = "/start"}.header("Location", "/middle"));
        server.add(ScriptedResponse{.status = 301, .path = "/middle"}.header("Location", server.url("/final")));
        server.add(ScriptedResponse{.status = 200, .path = "/final"}.send("the update file"));

        QCOMPARE(quillora::http::fetch(server.url("/start")), std::string("the update file"));
        // Qt may send a redirected GET twice when it first tries a closing
        // connection; what counts is the path the redirects took.
        QStringList targets;
        for (const auto& request : server.requests()) {
            QCOMPARE(request.method, std::string("GET"));
            const QString target = QString::fromStdString(request.target);
            if (targets.isEmpty() || targets.back() != target) targets << target;
        }
        QVERIFY2(targets == (QStringList{"/start", "/middle", "/final"}), qPrintable(targets.join(" ")));
    }

    void fetch_raises_on_a_final_status_outside_2xx_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("through_redirect");
        QTest::newRow("404") << 404 << false;
        QTest::newRow("500") << 500 << false;
        QTest::newRow("403 after a redirect") << 403 << true;
        QTest::newRow("unfollowed 304") << 304 << false;
    }
    void fetch_raises_on_a_final_status_outside_2xx() {
        QFETCH(int, status);
        QFETCH(bool, through_redirect);
        HttpTestServer server;
        if (through_redirect) server.add(ScriptedResponse{.status = 307, .path = "/a"}.header("Location", "/b"));
        server.add(ScriptedResponse{.status = status}.send("nope"));
        try {
            quillora::http::fetch(server.url("/a"));
            QFAIL("no error raised");
        } catch (const HttpError& error) {
            QCOMPARE(error.status(), status);
            QVERIFY(std::string(error.what()).find(std::to_string(status)) != std::string::npos);
        }
    }

    void fetch_raises_on_an_unusable_address_or_no_connection_data() {
        QTest::addColumn<QString>("url");
        QTest::newRow("not an address") << "not an address";
        QTest::newRow("other scheme") << "ftp://127.0.0.1/file";
        QTest::newRow("no host") << "http:///path";
        QTest::newRow("refused") << QString("http://127.0.0.1:%1/").arg(closed_port());
    }
    void fetch_raises_on_an_unusable_address_or_no_connection() {
        QFETCH(QString, url);
        try {
            quillora::http::fetch(url.toStdString());
            QFAIL("no error raised");
        } catch (const HttpError& error) {
            QCOMPARE(error.status(), 0);
        }
    }

    void fetch_raises_when_the_body_ends_before_its_length() {
        HttpTestServer server;
        server.add(ScriptedResponse{.status = 200}.header("Content-Length", "100").send("part").pause(20ms).cut());
        QVERIFY_THROWS_EXCEPTION(HttpError, quillora::http::fetch(server.url("/")));
    }

    void download_calls_the_hook_before_and_after_each_block_data() {
        QTest::addColumn<Framing>("framing");
        QTest::addColumn<std::vector<std::string>>("pieces");
        QTest::addColumn<std::vector<HookCall>>("calls");
        const std::vector<std::string> ten_thousand{pattern(10000)};
        QTest::newRow("10000 bytes, announced")
            << Framing::length << ten_thousand
            << std::vector<HookCall>{{0, 8192, 10000}, {1, 8192, 10000}, {2, 8192, 10000}};
        QTest::newRow("10000 bytes, no length")
            << Framing::close << ten_thousand << std::vector<HookCall>{{0, 8192, -1}, {1, 8192, -1}, {2, 8192, -1}};
        QTest::newRow("length 0") << Framing::length << std::vector<std::string>{}
                                  << std::vector<HookCall>{{0, 8192, 0}};
        QTest::newRow("exactly one block in odd pieces")
            << Framing::chunked << std::vector<std::string>{pattern(100), pattern(8000), pattern(92)}
            << std::vector<HookCall>{{0, 8192, -1}, {1, 8192, -1}};
    }
    void download_calls_the_hook_before_and_after_each_block() {
        QFETCH(Framing, framing);
        QFETCH(std::vector<std::string>, pieces);
        QFETCH(std::vector<HookCall>, calls);
        quillora::testing::TempHome home;
        HttpTestServer server;
        ScriptedResponse response{.status = 200, .framing = framing};
        std::string body;
        for (const auto& piece : pieces) {
            response.send(piece).pause(10ms);
            body += piece;
        }
        server.add(response);

        std::vector<HookCall> seen;
        const auto path = home.path() / "archive.zip";
        quillora::http::download(server.url("/archive.zip"), path, [&](long long blocks, int size, long long total) {
            seen.emplace_back(blocks, size, total);
        });
        QCOMPARE(seen, calls);
        QVERIFY(std::filesystem::exists(path));
        QCOMPARE(read_file(path), body);
    }

    void download_replaces_an_existing_file() {
        quillora::testing::TempHome home;
        HttpTestServer server;
        server.add(ScriptedResponse{.status = 200}.send("new"));
        const auto path = home.path() / "file";
        write_file(path, "an older and longer content");
        quillora::http::download(server.url("/"), path);
        QCOMPARE(read_file(path), std::string("new"));
    }

    void download_error_status_leaves_the_file_untouched_data() {
        QTest::addColumn<bool>("exists");
        QTest::newRow("existing file") << true;
        QTest::newRow("no file") << false;
    }
    void download_error_status_leaves_the_file_untouched() {
        QFETCH(bool, exists);
        quillora::testing::TempHome home;
        HttpTestServer server;
        server.add(ScriptedResponse{.status = 404}.send("missing"));
        const auto path = home.path() / "file";
        if (exists) write_file(path, "keep me");
        bool hook_called = false;
        try {
            quillora::http::download(server.url("/"), path, [&](long long, int, long long) { hook_called = true; });
            QFAIL("no error raised");
        } catch (const HttpError& error) {
            QCOMPARE(error.status(), 404);
        }
        QVERIFY(!hook_called);
        QCOMPARE(std::filesystem::exists(path), exists);
        if (exists) QCOMPARE(read_file(path), std::string("keep me"));
    }

    void download_of_a_short_body_fails_and_keeps_what_arrived() {
        quillora::testing::TempHome home;
        HttpTestServer server;
        const std::string part = pattern(5000);
        server.add(ScriptedResponse{.status = 200}.header("Content-Length", "10000").send(part).pause(20ms).cut());
        const auto path = home.path() / "short";
        try {
            quillora::http::download(server.url("/"), path);
            QFAIL("no error raised");
        } catch (const HttpError& error) {
            QVERIFY2(std::string(error.what()).find("5000 of 10000") != std::string::npos, error.what());
        }
        QCOMPARE(read_file(path), part);
    }

    void post_sends_the_body_and_the_callers_headers() {
        HttpTestServer server;
        server.add(ScriptedResponse{.status = 201}.send("{\"ok\": true}"));
        const int status = quillora::http::post(server.url("/feedback"), "{\"rating\": 5}",
                                                {{"Content-Type", "application/json"}, {"X-API-Key", "k-123"}});
        QCOMPARE(status, 201);
        const auto request = server.requests().at(0);
        QCOMPARE(request.method, std::string("POST"));
        QCOMPARE(request.target, std::string("/feedback"));
        QCOMPARE(request.body, std::string("{\"rating\": 5}"));
        QCOMPARE(request.header("X-API-Key"), std::optional<std::string>("k-123"));
        QCOMPARE(request.header("Content-Type"), std::optional<std::string>("application/json"));
        QCOMPARE(request.header("Content-Length"), std::optional<std::string>("13"));
    }

    void post_times_out_against_a_stalled_server_data() {
        QTest::addColumn<bool>("stall_head");
        QTest::newRow("no status line") << true;
        QTest::newRow("status, then silence") << false;
    }
    void post_times_out_against_a_stalled_server() {
        QFETCH(bool, stall_head);
        HttpTestServer server;
        ScriptedResponse response{.status = 200, .stall_head = stall_head};
        response.header("Content-Length", "10").send("12345").stall();
        server.add(response);
        QElapsedTimer clock;
        clock.start();
        if (stall_head) {
            QVERIFY_THROWS_EXCEPTION(HttpError, quillora::http::post(server.url("/crash"), "{}", {}, 300ms));
        } else {
            // The status arrives, so the post has its answer; a body it never reads cannot stall it.
            QCOMPARE(quillora::http::post(server.url("/crash"), "{}", {}, 300ms), 200);
        }
        QVERIFY(clock.elapsed() < 5000);
        server.release_stalls();
    }

    void read_some_times_out_when_the_body_stalls() {
        HttpTestServer server;
        server.add(ScriptedResponse{.status = 200, .framing = Framing::chunked}.send("first").stall());
        quillora::http::Response response({.url = server.url("/"), .idle_timeout = 300ms});
        QCOMPARE(response.read_some(), std::optional<std::string>("first"));
        QVERIFY_THROWS_EXCEPTION(HttpError, response.read_some());
        server.release_stalls();
    }

    void body_pieces_reach_the_caller_before_the_body_ends() {
        HttpTestServer server;
        server.add(ScriptedResponse{.status = 200, .framing = Framing::chunked}.send("first").stall().send("second"));
        quillora::http::Response response({.url = server.url("/")});
        QCOMPARE(response.read_some(), std::optional<std::string>("first"));
        server.release_stalls();
        QCOMPARE(response.read_all(), std::string("second"));
        QCOMPARE(response.read_some(), std::optional<std::string>());
    }

    void a_body_over_the_callers_limit_fails_data() {
        QTest::addColumn<Framing>("framing");
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("accepted");
        for (const auto& [name, framing] :
             {std::pair{"announced", Framing::length}, std::pair{"chunked", Framing::chunked},
              std::pair{"until close", Framing::close}}) {
            QTest::addRow("%s, at the limit", name) << framing << 64 * 1024 << true;
            QTest::addRow("%s, one byte over", name) << framing << 64 * 1024 + 1 << false;
        }
    }
    void a_body_over_the_callers_limit_fails() {
        QFETCH(Framing, framing);
        QFETCH(int, size);
        QFETCH(bool, accepted);
        HttpTestServer server;
        const std::string body = pattern(static_cast<size_t>(size));
        server.add(ScriptedResponse{.status = 200, .framing = framing}
                       .send(body.substr(0, 40000))
                       .pause(20ms)
                       .send(body.substr(40000)));
        quillora::http::Response response({.url = server.url("/"), .max_body_bytes = 64 * 1024});
        if (accepted) {
            QCOMPARE(response.read_all(), body);
            return;
        }
        try {
            response.read_all();
            QFAIL("no error raised");
        } catch (const HttpError& error) {
            QVERIFY2(std::string(error.what()).find("larger than the limit of 64 KiB") != std::string::npos,
                     error.what());
        }
        QCOMPARE(response.read_some(), std::optional<std::string>());
    }

    void the_deadline_ends_a_transfer_that_keeps_making_progress_data() {
        QTest::addColumn<bool>("stall_head");
        QTest::newRow("body trickling in") << false;
        QTest::newRow("no head at all") << true;
    }
    void the_deadline_ends_a_transfer_that_keeps_making_progress() {
        QFETCH(bool, stall_head);
        HttpTestServer server;
        ScriptedResponse trickle{.status = 200, .framing = Framing::chunked, .stall_head = stall_head};
        for (int i = 0; i < 40; ++i) trickle.send("x").pause(50ms);
        server.add(trickle);
        // The whole body would arrive after 2 s, each piece well within the idle time-out.
        try {
            quillora::http::Response response({.url = server.url("/"), .idle_timeout = 5s, .deadline = 400ms});
            response.read_all();
            QFAIL("no error raised");
        } catch (const HttpError& error) {
            QVERIFY2(std::string(error.what()).find("did not finish within 0.4 s") != std::string::npos, error.what());
        }
        server.release_stalls();
    }

    // Rules of a request of its own: every redirect to https, and no more
    // than it allows. The refusal says where the redirect led.
    void redirects_under_https_only_rules_data() {
        QTest::addColumn<QString>("from");    // "https", "http"
        QTest::addColumn<QString>("target");  // "https", "http", "ftp"
        QTest::addColumn<int>("hops");
        QTest::addColumn<QString>("refusal");
        QTest::newRow("to https on another port") << "https"
                                                  << "https" << 1 << "";
        QTest::newRow("to http") << "https"
                                 << "http" << 1 << "which is not an https address";
        QTest::newRow("from http to http") << "http"
                                           << "http" << 1 << "which is not an https address";
        QTest::newRow("to another scheme") << "https"
                                           << "ftp" << 1 << "it leads to";
        QTest::newRow("five redirects") << "https"
                                        << "https" << 5 << "";
        QTest::newRow("six redirects") << "https"
                                       << "https" << 6 << "more than 5 redirects";
    }
    void redirects_under_https_only_rules() {
        QFETCH(QString, from);
        QFETCH(QString, target);
        QFETCH(int, hops);
        QFETCH(QString, refusal);
        HttpTestServer start(from == "http" ? Scheme::http : Scheme::https);
        HttpTestServer content(target == "http" ? Scheme::http : Scheme::https);
        // Every answer repeats: Qt may send a redirected request again on a fresh connection.
        for (int hop = 1; hop < hops; ++hop) {
            start.add(ScriptedResponse{.status = 302, .path = "/hop" + std::to_string(hop), .repeat = true}.header(
                "Location", "/hop" + std::to_string(hop + 1)));
        }
        std::string final_url = content.url("/file");
        if (target == "ftp") final_url = "ftp://127.0.0.1:" + std::to_string(content.port()) + "/file";
        start.add(ScriptedResponse{.status = 307, .path = "/hop" + std::to_string(hops), .repeat = true}.header(
            "Location", final_url));
        content.add(ScriptedResponse{.status = 200, .path = "/file", .repeat = true}.send("the file"));

        quillora::http::Request request{.url = start.url("/hop1"), .max_redirects = 5, .https_redirects_only = true};
        if (refusal.isEmpty()) {
            quillora::http::Response response(request);
            const std::string body = response.read_all();
            QCOMPARE(body, std::string("the file"));
            return;
        }
        try {
            quillora::http::Response response(request);
            QFAIL("the redirect was followed");
        } catch (const HttpError& error) {
            const std::string message = error.what();
            QVERIFY2(message.find(refusal.toStdString()) != std::string::npos, error.what());
            if (target != "https") QVERIFY2(message.find(final_url) != std::string::npos, error.what());
        }
        QVERIFY(content.requests().empty());
    }

    // A server that keeps sending: the transfer ends at its cap, and the
    // bytes beyond it are never held, whether or not anyone reads them.
    void a_body_beyond_the_cap_is_never_held_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<Transfer>("transfer");
        QTest::addColumn<bool>("fails");
        QTest::newRow("a fetch with a cap of 1 MiB") << 200 << Transfer([](const std::string& url) {
            quillora::http::fetch(url, quillora::http::DEFAULT_IDLE_TIMEOUT, 1024 * 1024);
        }) << true;
        QTest::newRow("a fetch without a cap of its own")
            << 200 << Transfer([](const std::string& url) { quillora::http::fetch(url); }) << true;
        QTest::newRow("a post answered with 200")
            << 200 << Transfer([](const std::string& url) { quillora::http::post(url, "{}"); }) << false;
        QTest::newRow("a post answered with 500")
            << 500 << Transfer([](const std::string& url) { quillora::http::post(url, "{}"); }) << true;
    }
    void a_body_beyond_the_cap_is_never_held() {
        QFETCH(int, status);
        QFETCH(Transfer, transfer);
        QFETCH(bool, fails);
        HttpTestServer server;
        // 1.5 GiB, announced by nothing: the body ends only when the connection does.
        server.add(
            ScriptedResponse{.status = status, .framing = Framing::close}.send_repeated(pattern(64 * 1024), 24576));
        const long long before = peak_memory_bytes();
        QElapsedTimer clock;
        clock.start();
        bool failed = false;
        try {
            transfer(server.url("/"));
        } catch (const HttpError& error) {
            failed = true;
            if (status == 200) {
                QVERIFY2(std::string(error.what()).find("larger than the limit") != std::string::npos, error.what());
            }
        }
        QCOMPARE(failed, fails);
        QVERIFY2(clock.elapsed() < 20000, "the transfer ran on with the server");
        const long long grown = peak_memory_bytes() - before;
        QVERIFY2(grown < 200LL * 1024 * 1024, qPrintable(QString("the process grew by %1 MiB").arg(grown >> 20)));
    }

    // A partial file and the server's answer to the request for its rest.
    void download_file_continues_a_partial_file_data() {
        QTest::addColumn<QString>("answer");  // how the server answers "bytes=4000-"
        QTest::addColumn<bool>("resumed");
        QTest::addColumn<int>("requests");
        QTest::newRow("206 from where the file ends") << "206" << true << 1;
        QTest::newRow("200: the server ignores ranges") << "200" << false << 1;
        QTest::newRow("416 naming exactly its length") << "416 whole" << true << 1;
        QTest::newRow("206 of another part") << "206 elsewhere" << false << 2;
        QTest::newRow("416 naming another length") << "416 other" << false << 2;
    }
    void download_file_continues_a_partial_file() {
        QFETCH(QString, answer);
        QFETCH(bool, resumed);
        QFETCH(int, requests);
        quillora::testing::TempHome home;
        HttpTestServer server;
        const std::string file = pattern(10000);
        const auto path = home.path() / "weights.part";
        const bool whole = answer == "416 whole";
        write_file(path, whole ? file : file.substr(0, 4000));
        const std::string asked = whole ? "bytes=10000-" : "bytes=4000-";
        if (answer == "200") {
            server.add(ScriptedResponse{.status = 200, .when = with_range(asked)}.send(file));
        } else if (answer == "206 elsewhere") {
            server.add(ScriptedResponse{.status = 206, .when = with_range(asked)}
                           .header("Content-Range", "bytes 0-9999/10000")
                           .send(file));
        } else if (answer == "416 other") {
            server.add(
                ScriptedResponse{.status = 416, .when = with_range(asked)}.header("Content-Range", "bytes */3000"));
        }
        server.add(served_file("/weights", file));

        std::vector<std::pair<long long, long long>> seen;
        const quillora::http::Downloaded done = quillora::http::download_file(
            server.url("/weights"), path,
            {.resume = true, .progress = [&](long long bytes, long long length) { seen.emplace_back(bytes, length); }});
        QCOMPARE(read_file(path), file);
        QCOMPARE(done.resumed, resumed);
        QCOMPARE(done.bytes, 10000LL);
        QCOMPARE(done.length, 10000LL);
        const auto sent = server.requests();
        QCOMPARE(static_cast<int>(sent.size()), requests);
        QCOMPARE(sent.front().header("Range"), std::optional<std::string>(asked));
        if (requests == 2) QCOMPARE(sent.back().header("Range"), std::optional<std::string>());
        // Progress starts from the bytes kept, and never goes back.
        QVERIFY(!seen.empty());
        QCOMPARE(seen.front().first, resumed ? (whole ? 10000LL : 4000LL) : 0LL);
        QCOMPARE(seen.back(), std::make_pair(10000LL, 10000LL));
        for (std::size_t i = 1; i < seen.size(); ++i) QVERIFY(seen[i].first >= seen[i - 1].first);
    }

    void a_download_the_disk_refuses_says_why() {
        quillora::testing::TempHome home;
        HttpTestServer server;
        server.add(ScriptedResponse{.status = 200}.send(pattern(100000)));
        const auto path = home.path() / "archive.zip";
        std::string message;
        {
            quillora::testing::FileSizeLimit full_disk(20000);
            try {
                quillora::http::download(server.url("/"), path);
            } catch (const quillora::Error& error) {
                message = error.what();
            }
        }
        QCOMPARE(message, "cannot write " + path.string() + ": " + std::strerror(EFBIG));
    }

    void file_length_asks_for_the_first_byte_only_data() {
        QTest::addColumn<QString>("server");
        QTest::addColumn<long long>("length");
        QTest::newRow("a file server") << "ranges" << 70000LL;
        QTest::newRow("a server that ignores ranges") << "whole" << 1610612736LL;
        QTest::newRow("no length announced") << "unannounced" << -1LL;
    }
    void file_length_asks_for_the_first_byte_only() {
        QFETCH(QString, server);
        QFETCH(long long, length);
        HttpTestServer files;
        if (server == "ranges") files.add(served_file("/model", pattern(70000)));
        if (server == "whole") files.add(ScriptedResponse{.status = 200}.send_repeated(pattern(64 * 1024), 24576));
        if (server == "unannounced") files.add(ScriptedResponse{.status = 200, .framing = Framing::close}.send("abc"));
        const long long before = peak_memory_bytes();
        const std::optional<long long> found = quillora::http::file_length(files.url("/model"), {});
        QCOMPARE(found.value_or(-1), length);
        QCOMPARE(files.requests().at(0).header("Range"), std::optional<std::string>("bytes=0-0"));
        QVERIFY(peak_memory_bytes() - before < 200LL * 1024 * 1024);
    }

    void a_redirect_to_another_scheme_is_not_followed_data() {
        QTest::addColumn<QString>("location");
        QTest::newRow("file") << "file:///etc/passwd";
        QTest::newRow("ftp") << "ftp://127.0.0.1/file";
        QTest::newRow("data") << "data:text/plain,hello";
    }
    void a_redirect_to_another_scheme_is_not_followed() {
        QFETCH(QString, location);
        HttpTestServer server;
        server.add(ScriptedResponse{.status = 302}.header("Location", location.toStdString()));
        try {
            quillora::http::fetch(server.url("/start"));
            QFAIL("no error raised");
        } catch (const HttpError& error) {
            QVERIFY2(std::string(error.what()).find("the redirect from") != std::string::npos, error.what());
        }
        QCOMPARE(server.requests().size(), std::size_t(1));
    }

    void post_does_not_follow_redirects() {
        HttpTestServer server;
        server.add(ScriptedResponse{.status = 307, .path = "/feedback"}.header("Location", "/elsewhere"));
        server.add(ScriptedResponse{.status = 200, .path = "/elsewhere"});
        try {
            quillora::http::post(server.url("/feedback"), "{}", {{"X-API-Key", "secret"}});
            QFAIL("no error raised");
        } catch (const HttpError& error) {
            QCOMPARE(error.status(), 307);
            QVERIFY(std::string(error.what()).find("secret") == std::string::npos);
        }
        QTest::qWait(100);
        for (const auto& request : server.requests()) QCOMPARE(request.target, std::string("/feedback"));
    }

    void post_raises_on_an_error_status() {
        HttpTestServer server;
        server.add(ScriptedResponse{.status = 500}.send("broken"));
        try {
            quillora::http::post(server.url("/"), "{}");
            QFAIL("no error raised");
        } catch (const HttpError& error) {
            QCOMPARE(error.status(), 500);
        }
    }

    void transfers_run_from_several_threads_at_once_without_event_loops() {
        HttpTestServer server;
        // Every answer waits until all four requests are in: transfers run one
        // after another would never get there.
        server.add(ScriptedResponse{.status = 200, .framing = Framing::chunked, .repeat = true}.stall().send("shared"));
        std::atomic<int> succeeded = 0;
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([&] {
                try {
                    if (quillora::http::fetch(server.url("/"), 10s) == "shared") ++succeeded;
                } catch (const HttpError&) {}
            });
        }
        const bool all_arrived = server.wait_for_requests(4);
        QTest::qWait(100);
        server.release_stalls();
        for (auto& thread : threads) thread.join();
        QVERIFY(all_arrived);
        QCOMPARE(succeeded.load(), 4);
    }

    void tls_is_available_for_https_addresses() {
        QVERIFY2(QSslSocket::supportsSsl(), "Qt Network has no TLS back end: https requests would fail");
    }

    void a_transfer_does_not_run_the_callers_event_loop() {
        HttpTestServer server;
        server.add(ScriptedResponse{.status = 200}.pause(100ms).send("body"));
        bool timer_fired = false;
        QTimer::singleShot(0, this, [&] { timer_fired = true; });
        QCOMPARE(quillora::http::fetch(server.url("/")), std::string("body"));
        QVERIFY(!timer_fired);
        QTRY_VERIFY(timer_fired);
    }
};

QTEST_GUILESS_MAIN(TestHttpClient)
#include "test_http_client.moc"
