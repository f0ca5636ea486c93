#include "services/feedback_service.h"

#include "core/error.h"
#include "services/http/http_client.h"
#include "support/http_test_server.h"

#include <QElapsedTimer>
#include <QtTest>

#include <memory>

using quillora::FeedbackClient;
using quillora::Json;
using quillora::testing::HttpTestServer;
using quillora::testing::ScriptedResponse;

namespace {

const QByteArray KEY = "qk_feedback_0123456789abcdefghijklmnopqrstuvw";

Json small_packet() {
    Json packet = Json::object();
    packet["schema_version"] = 1;
    packet["rating"] = -1;
    packet["transcript"] = Json::array({Json{{"speaker", "user"}, {"text", "caf\xc3\xa9 \xf0\x9f\x98\x80"}}});
    return packet;
}

}  // namespace

class TestFeedbackService : public QObject {
    Q_OBJECT

    std::unique_ptr<HttpTestServer> server;

    bool has_key() const { return !qgetenv("QUILLORA_API_KEY").isEmpty(); }

private slots:
    void initTestCase() {
        server = std::make_unique<HttpTestServer>();
        if (!qEnvironmentVariableIsSet("QUILLORA_API_KEY")) qputenv("QUILLORA_API_KEY", KEY.toBase64());
    }

    void the_endpoint_comes_from_the_argument_the_environment_or_the_maker_data() {
        QTest::addColumn<QVariant>("argument");
        QTest::addColumn<QVariant>("variable");
        QTest::addColumn<QString>("endpoint");
        QTest::newRow("argument wins over the variable") << QVariant("https://a/f") << QVariant("https://env/f") << "https://a/f";
        QTest::newRow("empty argument falls back") << QVariant("") << QVariant("https://env/f") << "https://env/f";
        QTest::newRow("no argument") << QVariant() << QVariant("https://env/f") << "https://env/f";
        QTest::newRow("empty variable is used") << QVariant() << QVariant("") << "";
        QTest::newRow("no variable") << QVariant() << QVariant() << quillora::DEFAULT_FEEDBACK_URL;
    }
    void the_endpoint_comes_from_the_argument_the_environment_or_the_maker() {
        QFETCH(QVariant, argument);
        QFETCH(QVariant, variable);
        QFETCH(QString, endpoint);
        if (variable.isNull()) qunsetenv(quillora::FEEDBACK_URL_VARIABLE);
        else qputenv(quillora::FEEDBACK_URL_VARIABLE, variable.toString().toUtf8());
        const auto given = argument.isNull() ? std::nullopt : std::optional(argument.toString().toStdString());
        QCOMPARE(QString::fromStdString(FeedbackClient(given).url()), endpoint);
        qunsetenv(quillora::FEEDBACK_URL_VARIABLE);
    }

    void submit_posts_the_exact_bytes_with_the_key() {
        if (!has_key()) QSKIP("runs with a key");
        server->add(ScriptedResponse{.status = 204, .path = "/api/feedback"});
        QVERIFY(FeedbackClient(server->url("/api/feedback")).submit(small_packet()));
        const auto request = server->requests().back();
        QCOMPARE(request.method, std::string("POST"));
        QCOMPARE(request.body, std::string("{\"schema_version\": 1, \"rating\": -1, \"transcript\": [{\"speaker\": "
                                           "\"user\", \"text\": \"caf\\u00e9 \\ud83d\\ude00\"}]}"));
        QCOMPARE(request.header("Content-Type").value_or(""), std::string("application/json"));
        QCOMPARE(request.header("X-API-Key").value_or(""), KEY.toStdString());
    }

    void an_error_status_or_redirect_fails_the_submit_data() {
        QTest::addColumn<int>("status");
        QTest::newRow("server error") << 500;
        QTest::newRow("unauthorised") << 401;
        QTest::newRow("redirect, not followed") << 307;
    }
    void an_error_status_or_redirect_fails_the_submit() {
        if (!has_key()) QSKIP("runs with a key");
        QFETCH(int, status);
        const size_t before = server->requests().size();
        server->add(ScriptedResponse{.status = status, .path = "/api/feedback"}.header("Location", server->url("/elsewhere")));
        QVERIFY_THROWS_EXCEPTION(quillora::http::HttpError, FeedbackClient(server->url("/api/feedback")).submit(small_packet()));
        QCOMPARE(server->requests().size(), before + 1);
    }

    void an_empty_endpoint_fails_the_submit() {
        if (!has_key()) QSKIP("runs with a key");
        qputenv(quillora::FEEDBACK_URL_VARIABLE, "");
        QVERIFY_THROWS_EXCEPTION(quillora::http::HttpError, FeedbackClient().submit(small_packet()));
        qunsetenv(quillora::FEEDBACK_URL_VARIABLE);
    }

    void a_stalled_endpoint_gives_up_within_its_time_out() {
        if (!has_key()) QSKIP("runs with a key");
        server->add(ScriptedResponse{.status = 200, .path = "/api/feedback", .stall_head = true});
        QElapsedTimer timer;
        timer.start();
        QVERIFY_THROWS_EXCEPTION(quillora::http::HttpError, FeedbackClient(server->url("/api/feedback")).submit(small_packet()));
        QVERIFY2(timer.elapsed() >= 9000 && timer.elapsed() < 15000, qPrintable(QString::number(timer.elapsed())));
        server->release_stalls();
    }

    void without_a_key_nothing_is_sent() {
        if (has_key()) QSKIP("runs without a key");
        QVERIFY_THROWS_EXCEPTION(quillora::Error, FeedbackClient(server->url("/api/feedback")).submit(small_packet()));
        QVERIFY(server->requests().empty());
    }

    void cleanupTestCase() { server.reset(); }
};

QTEST_GUILESS_MAIN(TestFeedbackService)
#include "test_feedback_service.moc"
