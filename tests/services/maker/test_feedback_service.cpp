#include "services/maker/feedback_service.h"

#include "core/error.h"
#include "core/time.h"
#include "services/http/http_client.h"
#include "support/http_test_server.h"
#include "support/temp_database.h"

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

struct Seeded {
    std::string session_id;
};

// A brain made from the interview template, a session of 59.9 seconds with
// two lines and two questions, the second never answered.
Seeded seed(quillora::database::Database& db) {
    using quillora::make_timestamp;
    const quillora::Brain brain =
        quillora::database::BrainRepository(db).create({.name = "Interview prep", .template_type = "interview"});
    const auto start = make_timestamp(2026, 3, 1, 9, 30);
    quillora::Session session{.name = "Interview prep",
                              .current_brain_id = brain.id,
                              .created_at = start,
                              .ended_at = start + std::chrono::microseconds(59'900'000)};
    quillora::database::SessionRepository(db).create(session);
    quillora::database::TranscriptEntryRepository lines(db);
    lines.create({.session_id = session.id,
                  .speaker = quillora::SpeakerType::USER,
                  .text = "Hello caf\xc3\xa9",
                  .confidence = 0.9,
                  .timestamp = make_timestamp(2026, 3, 1, 9, 30, 1, 500000)});
    lines.create({.session_id = session.id,
                  .speaker = quillora::SpeakerType::OTHER,
                  .text = "Hi \xf0\x9f\x98\x80",
                  .timestamp = make_timestamp(2026, 3, 1, 9, 30, 2)});
    quillora::database::InteractionRepository interactions(db);
    const quillora::Interaction asked = interactions.create({.session_id = session.id,
                                                             .brain_id = brain.id,
                                                             .query_type = quillora::QueryType::PRESET,
                                                             .query_text = "What should I ask?",
                                                             .created_at = make_timestamp(2026, 3, 1, 9, 30, 10)});
    quillora::database::AIResponseRepository(db).create({.interaction_id = asked.id,
                                                         .text = "Ask about the team.",
                                                         .model_used = "gpt-5-chat-latest",
                                                         .latency_ms = 1200});
    interactions.create({.session_id = session.id,
                         .brain_id = brain.id,
                         .query_type = quillora::QueryType::FREEFORM,
                         .query_text = "And salary?",
                         .created_at = make_timestamp(2026, 3, 1, 9, 30, 20, 250000)});
    return {session.id};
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
        QTest::newRow("argument wins over the variable")
            << QVariant("https://a/f") << QVariant("https://env/f") << "https://a/f";
        QTest::newRow("empty argument falls back") << QVariant("") << QVariant("https://env/f") << "https://env/f";
        QTest::newRow("no argument") << QVariant() << QVariant("https://env/f") << "https://env/f";
        QTest::newRow("empty variable is used") << QVariant() << QVariant("") << "";
        QTest::newRow("no variable") << QVariant() << QVariant() << quillora::DEFAULT_FEEDBACK_URL;
    }
    void the_endpoint_comes_from_the_argument_the_environment_or_the_maker() {
        QFETCH(QVariant, argument);
        QFETCH(QVariant, variable);
        QFETCH(QString, endpoint);
        if (variable.isNull())
            qunsetenv(quillora::FEEDBACK_URL_VARIABLE);
        else
            qputenv(quillora::FEEDBACK_URL_VARIABLE, variable.toString().toUtf8());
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
        server->add(
            ScriptedResponse{.status = status, .path = "/api/feedback"}.header("Location", server->url("/elsewhere")));
        QVERIFY_THROWS_EXCEPTION(quillora::http::HttpError,
                                 FeedbackClient(server->url("/api/feedback")).submit(small_packet()));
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
        QVERIFY_THROWS_EXCEPTION(quillora::http::HttpError,
                                 FeedbackClient(server->url("/api/feedback")).submit(small_packet()));
        QVERIFY2(timer.elapsed() >= 9000 && timer.elapsed() < 15000, qPrintable(QString::number(timer.elapsed())));
        server->release_stalls();
    }

    void without_a_key_nothing_is_sent() {
        if (has_key()) QSKIP("runs without a key");
        QVERIFY_THROWS_EXCEPTION(quillora::Error, FeedbackClient(server->url("/api/feedback")).submit(small_packet()));
        QVERIFY(server->requests().empty());
    }

    void the_packet_of_a_seeded_session_has_its_exact_wire_bytes() {
        quillora::testing::TempDatabase store;
        Seeded seeded = seed(store.db());
        const Json packet = quillora::SessionPackager(store.db()).package(seeded.session_id, 1);
        const std::string expected =
            "{\"schema_version\": 1, \"app_version\": \"0.1.0\", \"rating\": 1, \"session\": "
            "{\"duration_seconds\": 59, \"template_type\": \"interview\", \"created_at\": \"2026-03-01T09:30:00\", "
            "\"ended_at\": \"2026-03-01T09:30:59.900000\"}, \"transcript\": [{\"speaker\": \"user\", \"text\": "
            "\"Hello caf\\u00e9\", \"timestamp\": \"2026-03-01T09:30:01.500000\"}, {\"speaker\": \"other\", "
            "\"text\": \"Hi \\ud83d\\ude00\", \"timestamp\": \"2026-03-01T09:30:02\"}], \"interactions\": "
            "[{\"query\": \"What should I ask?\", \"query_type\": \"preset\", \"response\": \"Ask about the team.\", "
            "\"model_used\": \"gpt-5-chat-latest\", \"created_at\": \"2026-03-01T09:30:10\"}, {\"query\": "
            "\"And salary?\", \"query_type\": \"freeform\", \"response\": \"\", \"model_used\": \"\", "
            "\"created_at\": \"2026-03-01T09:30:20.250000\"}]}";
        QCOMPARE(quillora::json::dumps(packet), expected);

        if (!has_key()) return;
        server->add(ScriptedResponse{.status = 200, .path = "/api/feedback"});
        QVERIFY(FeedbackClient(server->url("/api/feedback")).submit(packet));
        QCOMPARE(server->requests().back().body, expected);
    }

    void duration_is_cut_toward_zero_and_an_open_session_has_none_data() {
        QTest::addColumn<qint64>("microseconds");
        QTest::addColumn<bool>("ended");
        QTest::addColumn<qint64>("seconds");
        QTest::newRow("59.9 seconds") << qint64(59'900'000) << true << qint64(59);
        QTest::newRow("0.4 seconds") << qint64(400'000) << true << qint64(0);
        QTest::newRow("an hour") << qint64(3'600'000'000) << true << qint64(3600);
        QTest::newRow("never ended") << qint64(0) << false << qint64(0);
    }
    void duration_is_cut_toward_zero_and_an_open_session_has_none() {
        QFETCH(qint64, microseconds);
        QFETCH(bool, ended);
        QFETCH(qint64, seconds);
        quillora::testing::TempDatabase store;
        const auto start = quillora::make_timestamp(2026, 3, 1, 9, 30);
        quillora::Session session{.name = "s", .created_at = start};
        if (ended) session.ended_at = start + std::chrono::microseconds(microseconds);
        quillora::database::SessionRepository(store.db()).create(session);
        const Json packet = quillora::SessionPackager(store.db()).package(session.id, -1);
        QCOMPARE(packet["session"]["duration_seconds"].get<qint64>(), seconds);
        QCOMPARE(packet["session"]["ended_at"].get<std::string>().empty(), !ended);
        QCOMPARE(packet["rating"].get<int>(), -1);
        QCOMPARE(packet["transcript"], Json::array());
        QCOMPARE(packet["interactions"], Json::array());
    }

    void a_session_without_a_creation_time_has_none_in_its_packet() {
        quillora::testing::TempDatabase store;
        quillora::Session session{
            .name = "s", .created_at = std::nullopt, .ended_at = quillora::make_timestamp(2026, 3, 1, 9, 31)};
        quillora::database::SessionRepository(store.db()).create(session);
        const Json packet = quillora::SessionPackager(store.db()).package(session.id, 1);
        QCOMPARE(packet["session"]["created_at"].get<std::string>(), std::string());
        QCOMPARE(packet["session"]["duration_seconds"].get<qint64>(), qint64(0));
        QCOMPARE(packet["session"]["ended_at"].get<std::string>(), std::string("2026-03-01T09:31:00"));
    }

    void template_type_is_null_without_a_templated_brain_data() {
        QTest::addColumn<int>("brain");
        QTest::newRow("no brain id") << 0;
        QTest::newRow("empty brain id") << 1;
        QTest::newRow("brain deleted since") << 2;
        QTest::newRow("brain built from scratch") << 3;
    }
    void template_type_is_null_without_a_templated_brain() {
        QFETCH(int, brain);
        quillora::testing::TempDatabase store;
        quillora::database::BrainRepository brains(store.db());
        quillora::Session session{.name = "s"};
        if (brain == 1) session.current_brain_id = "";
        if (brain >= 2) {
            const quillora::Brain stored = brains.create(
                {.name = "b", .template_type = brain == 2 ? std::optional<std::string>("lecture") : std::nullopt});
            session.current_brain_id = stored.id;
        }
        quillora::database::SessionRepository(store.db()).create(session);
        if (brain == 2) brains.delete_(*session.current_brain_id);
        const Json packet = quillora::SessionPackager(store.db()).package(session.id, 1);
        QVERIFY(packet["session"]["template_type"].is_null());
    }

    void an_unknown_session_is_not_packaged() {
        quillora::testing::TempDatabase store;
        QVERIFY_THROWS_EXCEPTION(quillora::KeyError, quillora::SessionPackager(store.db()).package("no-such-id", 1));
    }

    void cleanupTestCase() { server.reset(); }
};

QTEST_GUILESS_MAIN(TestFeedbackService)
#include "test_feedback_service.moc"
