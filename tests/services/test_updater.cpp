#include "services/updater.h"

#include "core/error.h"
#include "support/http_test_server.h"
#include "support/temp_home.h"
#include "support/test_files.h"
#include "support/zip_builder.h"

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include <fstream>
#include <iterator>
#include <memory>
#include <tuple>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillora::Updater;
using quillora::testing::HttpTestServer;
using quillora::testing::make_zip;
using quillora::testing::ScriptedResponse;
using Report = std::tuple<int, long long, long long>;
Q_DECLARE_METATYPE(std::vector<Report>)

using quillora::testing::read_file;
using quillora::testing::tree;
using quillora::testing::write_file;

namespace {

const char* UPDATE_PATH = "/version.json";
const char* MODEL_PATH = "/embeddinggemma-onnx.zip";
const char* VOSK_PATH = "/vosk-model-small-en-us-0.15.zip";

// What the update served at "/image.dmg" is saved as: the disk image's fixed
// name on macOS, the URL's own file name elsewhere.
#if defined(__APPLE__)
const char* IMAGE_NAME = "Quillora-Update.dmg";
#else
const char* IMAGE_NAME = "image.dmg";
#endif

std::string sha256_hex(const std::string& bytes) {
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256).toHex().toStdString();
}

const std::string EMBEDDING_ARCHIVE =
    make_zip({{"tokenizer.json", "{\"model\": {}}"}, {"onnx/", ""}, {"onnx/model_q4.onnx", std::string(20000, 'm')}});

}  // namespace

// The endpoints are fixed at their first use, so one server serves the whole
// run, and every test leaves none of its scripts behind.
class TestUpdater : public QObject {
    Q_OBJECT

    std::unique_ptr<HttpTestServer> server;

    bool endpoints_are_ours() const { return !qgetenv("QUILLORA_UPDATE_URL").isEmpty(); }

private slots:
    void initTestCase() {
        server = std::make_unique<HttpTestServer>();
        if (qEnvironmentVariableIsSet("QUILLORA_UPDATE_URL")) return;  // the run with empty endpoints
        qputenv("QUILLORA_UPDATE_URL", QByteArray::fromStdString(server->url(UPDATE_PATH)));
        qputenv("QUILLORA_MODEL_URL", QByteArray::fromStdString(server->url(MODEL_PATH)));
        qputenv("QUILLORA_VOSK_MODEL_URL", QByteArray::fromStdString(server->url(VOSK_PATH)));
    }

    void get_version_reads_version_json_beside_the_program() {
        QCOMPARE(quillora::get_version(), std::string("0.1.0"));
        QVERIFY(fs::exists(quillora::_app_root() / "version.json"));
    }

    void progress_hook_turns_block_reports_into_percentages_data() {
        QTest::addColumn<long long>("total");
        QTest::addColumn<int>("blocks");
        QTest::addColumn<std::vector<Report>>("reports");
        QTest::newRow("10000 bytes") << 10000LL << 2
                                     << std::vector<Report>{{0, 0, 10000}, {81, 8192, 10000}, {100, 16384, 10000}};
        QTest::newRow("no length") << -1LL << 2 << std::vector<Report>{};
        QTest::newRow("length 0") << 0LL << 0 << std::vector<Report>{};
        QTest::newRow("exactly one block") << 8192LL << 1 << std::vector<Report>{{0, 0, 8192}, {100, 8192, 8192}};
        QTest::newRow("just short of a percent")
            << 819300LL << 1 << std::vector<Report>{{0, 0, 819300}, {0, 8192, 819300}};
    }
    void progress_hook_turns_block_reports_into_percentages() {
        QFETCH(long long, total);
        QFETCH(int, blocks);
        QFETCH(std::vector<Report>, reports);
        std::vector<Report> seen;
        const auto hook = quillora::_progress_hook([&](int percent, long long downloaded, long long announced) {
            seen.emplace_back(percent, downloaded, announced);
        });
        for (int block = 0; block <= blocks; ++block) hook(block, 8192, total);
        QCOMPARE(seen, reports);
    }

    void progress_hook_is_none_without_a_callback() { QVERIFY(!quillora::_progress_hook({})); }

    void update_check_offers_any_version_that_differs_as_text_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("available");
        QTest::newRow("same version") << R"({"version": "0.1.0", "url": "https://x/y.dmg"})" << false;
        QTest::newRow("newer") << R"({"version": "0.2.0", "url": "https://x/y.dmg", "notes": "n"})" << true;
        QTest::newRow("older") << R"({"version": "0.0.9"})" << true;
        QTest::newRow("extra zero component") << R"({"version": "0.1.0.0"})" << true;
        QTest::newRow("trailing space") << R"({"version": "0.1.0 "})" << true;
        QTest::newRow("leading v") << R"({"version": "v0.1.0"})" << true;
        QTest::newRow("a number") << R"({"version": 2})" << true;
        QTest::newRow("no version") << R"({"url": "https://x/y.dmg"})" << false;
        QTest::newRow("null version") << R"({"version": null})" << false;
        QTest::newRow("empty version") << R"({"version": ""})" << false;
        QTest::newRow("false version") << R"({"version": false})" << false;
        QTest::newRow("zero version") << R"({"version": 0})" << false;
    }
    void update_check_offers_any_version_that_differs_as_text() {
        if (!endpoints_are_ours()) QSKIP("endpoints are empty in this run");
        QFETCH(QString, file);
        QFETCH(bool, available);
        server->add(ScriptedResponse{.status = 200, .path = UPDATE_PATH}.send(file.toStdString()));
        const QVariantMap result = Updater().check_for_updates();
        QCOMPARE(result.value("available").toBool(), available);
        if (!available) QCOMPARE(result.keys(), QStringList{"available"});
        if (available) QCOMPARE(result.keys(), (QStringList{"available", "notes", "url", "version"}));
    }

    void an_offer_fills_in_missing_notes_and_address() {
        if (!endpoints_are_ours()) QSKIP("endpoints are empty in this run");
        server->add(
            ScriptedResponse{.status = 200, .path = UPDATE_PATH}.send("{\"version\": \"0.2.0\", \"extra\": 1}"));
        const QVariantMap offer = Updater().check_for_updates();
        QCOMPARE(offer.value("version").toString(), QString("0.2.0"));
        QVERIFY(offer.contains("url") && offer.value("url").isNull());
        QCOMPARE(offer.value("notes").toString(), QString(""));
        QVERIFY(!offer.value("notes").isNull());

        const std::string file = R"({"version": "0.2.0", "url": "https://h/q.dmg", "notes": "Fixes", "sha256": "ABC"})";
        server->add(ScriptedResponse{.status = 200, .path = UPDATE_PATH}.send(file));
        const QVariantMap full = Updater().check_for_updates();
        QCOMPARE(full.value("url").toString(), QString("https://h/q.dmg"));
        QCOMPARE(full.value("notes").toString(), QString("Fixes"));
        QCOMPARE(full.value("sha256").toString(), QString("ABC"));
    }

    void a_broken_update_file_fails_the_check_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("a list") << 200 << QByteArray(R"(["0.2.0"])");
        QTest::newRow("not JSON") << 200 << QByteArray("<html>");
        QTest::newRow("not UTF-8") << 200 << QByteArray("{\"version\": \"\xff\"}");
        QTest::newRow("server error") << 500 << QByteArray(R"({"version": "0.2.0"})");
    }
    void a_broken_update_file_fails_the_check() {
        if (!endpoints_are_ours()) QSKIP("endpoints are empty in this run");
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        server->add(ScriptedResponse{.status = status, .path = UPDATE_PATH}.send(body.toStdString()));
        QVERIFY_THROWS_EXCEPTION(std::exception, Updater().check_for_updates());
    }

    // The update file is read into memory whole, so it has a cap: 1 MiB,
    // far above any real one. A server that keeps sending fails the check
    // without the program holding what it sends.
    void the_update_file_has_a_cap_data() {
        QTest::addColumn<long long>("size");
        QTest::addColumn<bool>("announced");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("1 MiB") << (1LL << 20) << true << true;
        QTest::newRow("a byte more") << (1LL << 20) + 1 << true << false;
        QTest::newRow("a byte more, unannounced") << (1LL << 20) + 1 << false << false;
        QTest::newRow("1.5 GiB, unannounced") << 3LL * (1LL << 29) << false << false;
    }
    void the_update_file_has_a_cap() {
        if (!endpoints_are_ours()) QSKIP("endpoints are empty in this run");
        QFETCH(long long, size);
        QFETCH(bool, announced);
        QFETCH(bool, accepted);
        // A JSON object padded with blanks to the size.
        const std::string object = R"({"version": "0.1.0"})";
        const long long padding = size - static_cast<long long>(object.size());
        ScriptedResponse response{
            .status = 200,
            .framing = announced ? ScriptedResponse::Framing::length : ScriptedResponse::Framing::close,
            .path = UPDATE_PATH};
        response.send(object);
        constexpr long long CHUNK = 64 * 1024;
        response.send_repeated(std::string(CHUNK, ' '), static_cast<std::size_t>(padding / CHUNK));
        response.send(std::string(static_cast<std::size_t>(padding % CHUNK), ' '));
        server->add(response);
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        const long long peak_before = usage.ru_maxrss;
        if (accepted) {
            QCOMPARE(Updater().check_for_updates().value("available").toBool(), false);
        } else {
            try {
                Updater().check_for_updates();
                QFAIL("the check read past the cap");
            } catch (const std::exception& error) {
                QVERIFY2(std::string(error.what()).find("larger than the limit of 1 MiB") != std::string::npos,
                         error.what());
            }
        }
        getrusage(RUSAGE_SELF, &usage);
        QVERIFY2((usage.ru_maxrss - peak_before) * 1024 < 100LL * 1024 * 1024, "the check held what the server sent");
    }

    void update_download_writes_the_image_to_downloads() {
        quillora::testing::TempHome home;
        fs::create_directory(home.path() / "Downloads");
        const std::string image(30000, 'i');
        server->add(ScriptedResponse{.status = 200, .path = "/image.dmg"}.send(image));
        const std::string path = Updater().download_update(server->url("/image.dmg"));
        QCOMPARE(path, (home.path() / "Downloads" / IMAGE_NAME).string());
        QCOMPARE(read_file(path), image);
        QCOMPARE(tree(home.path() / "Downloads"), std::vector<std::string>{IMAGE_NAME});
    }

    // An offer named like a file the user has never replaces it: the update
    // takes the first free numbered name, as browsers do.
    void update_download_never_replaces_a_file_in_downloads_data() {
        QTest::addColumn<QString>("offered");
        QTest::addColumn<QStringList>("existing");
        QTest::addColumn<QString>("saved_as");
        QTest::newRow("a document of the user's")
            << "/files/report.pdf" << QStringList{"report.pdf"} << "report (1).pdf";
        QTest::newRow("the first numbered name taken too")
            << "/files/report.pdf" << QStringList{"report.pdf", "report (1).pdf"} << "report (2).pdf";
        QTest::newRow("a compressed tar archive")
            << "/Quillora.tar.gz" << QStringList{"Quillora.tar.gz"} << "Quillora (1).tar.gz";
        QTest::newRow("a folder of that name") << "/notes" << QStringList{"notes/"} << "notes (1)";
        QTest::newRow("the fixed name") << "/" << QStringList{"Quillora-Update.dmg"} << "Quillora-Update (1).dmg";
    }
    void update_download_never_replaces_a_file_in_downloads() {
#if defined(__APPLE__)
        QSKIP("the disk image has one fixed name on macOS");
#endif
        QFETCH(QString, offered);
        QFETCH(QStringList, existing);
        QFETCH(QString, saved_as);
        quillora::testing::TempHome home;
        const fs::path downloads = home.path() / "Downloads";
        std::vector<std::string> before;
        for (const QString& name : existing) {
            if (name.endsWith('/'))
                fs::create_directories(downloads / name.chopped(1).toStdString());
            else
                write_file(downloads / name.toStdString(), "the user's " + name.toStdString());
        }
        server->add(ScriptedResponse{.status = 200, .path = offered.toStdString()}.send("the update"));
        const std::string path = Updater().download_update(server->url(offered.toStdString()));
        QCOMPARE(QString::fromStdString(path), QString::fromStdString((downloads / saved_as.toStdString()).string()));
        QCOMPARE(read_file(path), std::string("the update"));
        for (const QString& name : existing) {
            if (!name.endsWith('/'))
                QCOMPARE(read_file(downloads / name.toStdString()), "the user's " + name.toStdString());
        }
        QCOMPARE(tree(downloads).size(), static_cast<std::size_t>(existing.size() + 1));
    }

    void numbered_names_keep_their_extension_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("n");
        QTest::addColumn<QString>("numbered");
        QTest::newRow("itself") << "report.pdf" << 0 << "report.pdf";
        QTest::newRow("an extension") << "report.pdf" << 1 << "report (1).pdf";
        QTest::newRow("dots in the version") << "quillora_0.2.0_amd64.deb" << 3 << "quillora_0.2.0_amd64 (3).deb";
        QTest::newRow("a tar archive") << "Setup.tar.xz" << 2 << "Setup (2).tar.xz";
        QTest::newRow("no extension") << "Quillora" << 1 << "Quillora (1)";
    }
    void numbered_names_keep_their_extension() {
        QFETCH(QString, name);
        QFETCH(int, n);
        QFETCH(QString, numbered);
        QCOMPARE(QString::fromStdString(quillora::numbered_file_name(name.toStdString(), n)), numbered);
    }

    void the_update_keeps_the_file_name_of_its_address_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("name");
        QTest::newRow("a package") << "https://h.example/releases/quillora_0.2.0_amd64.deb"
                                   << "quillora_0.2.0_amd64.deb";
        QTest::newRow("query and fragment") << "https://h.example/get/Quillora.AppImage?sig=abc#top"
                                            << "Quillora.AppImage";
        QTest::newRow("percent-encoded") << "https://h.example/Quillora%20Setup.tar.gz"
                                         << "Quillora Setup.tar.gz";
        QTest::newRow("letters of other scripts") << "https://h.example/%D0%9A%D0%B2%D0%B8%D0%BB.deb"
                                                  << "Квил.deb";
        QTest::newRow("an encoded slash") << "https://h.example/a%2F..%2F..%2Fbashrc"
                                          << "Quillora-Update.dmg";
        QTest::newRow("an encoded backslash") << "https://h.example/a%5C..%5Cbashrc"
                                              << "Quillora-Update.dmg";
        QTest::newRow("a folder address") << "https://h.example/releases/"
                                          << "Quillora-Update.dmg";
        QTest::newRow("no path") << "https://h.example"
                                 << "Quillora-Update.dmg";
        QTest::newRow("dot dot") << "https://h.example/x/%2E%2E"
                                 << "Quillora-Update.dmg";
        QTest::newRow("hidden") << "https://h.example/.profile"
                                << "Quillora-Update.dmg";
        QTest::newRow("control character") << "https://h.example/a%0Ab.deb"
                                           << "Quillora-Update.dmg";
        QTest::newRow("delete character") << "https://h.example/a%7Fb.deb"
                                          << "Quillora-Update.dmg";
        QTest::newRow("right-to-left override") << "https://h.example/Quillora-Update%E2%80%AEgmd.sh"
                                                << "Quillora-Update.dmg";
        QTest::newRow("left-to-right isolate") << "https://h.example/%E2%81%A6setup.sh%E2%81%A9.deb"
                                               << "Quillora-Update.dmg";
        QTest::newRow("right-to-left mark") << "https://h.example/a%E2%80%8Fb.deb"
                                            << "Quillora-Update.dmg";
        QTest::newRow("zero-width space") << "https://h.example/setup%E2%80%8B.deb"
                                          << "Quillora-Update.dmg";
        QTest::newRow("byte order mark") << "https://h.example/%EF%BB%BFsetup.deb"
                                         << "Quillora-Update.dmg";
        QTest::newRow("a format character beyond the BMP") << "https://h.example/a%F3%A0%80%81b.deb"
                                                           << "Quillora-Update.dmg";
    }
    void the_update_keeps_the_file_name_of_its_address() {
        QFETCH(QString, url);
        QFETCH(QString, name);
#if defined(__APPLE__)
        name = "Quillora-Update.dmg";
#endif
        QCOMPARE(QString::fromStdString(quillora::update_file_name(url.toStdString())), name);
    }

    void a_failed_update_download_keeps_the_earlier_image_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("cut_short");
        QTest::addColumn<QString>("sha256");
        QTest::newRow("server error") << 500 << false << "";
        QTest::newRow("body cut short") << 200 << true << "";
        QTest::newRow("checksum differs") << 200 << false << QString::fromStdString(sha256_hex("something else"));
    }
    void a_failed_update_download_keeps_the_earlier_image() {
        QFETCH(int, status);
        QFETCH(bool, cut_short);
        QFETCH(QString, sha256);
        quillora::testing::TempHome home;
        write_file(home.path() / "Downloads" / IMAGE_NAME, "the earlier image");
        ScriptedResponse response{.status = status, .path = "/image.dmg"};
        if (cut_short) {
            response.header("Content-Length", "30000").send(std::string(9000, 'i')).pause(20ms).cut();
        } else {
            response.send(std::string(30000, 'i'));
        }
        server->add(response);
        const std::optional<std::string> expected =
            sha256.isEmpty() ? std::nullopt : std::optional<std::string>(sha256.toStdString());
        QVERIFY_THROWS_EXCEPTION(std::exception, Updater().download_update(server->url("/image.dmg"), {}, expected));
        QCOMPARE(read_file(home.path() / "Downloads" / IMAGE_NAME), std::string("the earlier image"));
        QCOMPARE(tree(home.path() / "Downloads"), std::vector<std::string>{IMAGE_NAME});
    }

    void an_update_the_disk_refuses_says_why_and_leaves_nothing() {
        quillora::testing::TempHome home;
        fs::create_directory(home.path() / "Downloads");
        server->add(ScriptedResponse{.status = 200, .path = "/image.dmg"}.send(std::string(100000, 'i')));
        std::string message;
        {
            quillora::testing::FileSizeLimit full_disk(30000);
            try {
                Updater().download_update(server->url("/image.dmg"));
            } catch (const std::exception& error) {
                message = error.what();
            }
        }
        QVERIFY2(message.find(std::string(": ") + std::strerror(EFBIG)) != std::string::npos, message.c_str());
        QVERIFY(fs::is_empty(home.path() / "Downloads"));
    }

    void an_image_matching_its_checksum_is_kept() {
        quillora::testing::TempHome home;
        fs::create_directory(home.path() / "Downloads");
        const std::string image(20000, 'j');
        server->add(ScriptedResponse{.status = 200, .path = "/image.dmg"}.send(image));
        std::string upper = sha256_hex(image);
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const std::string path = Updater().download_update(server->url("/image.dmg"), {}, " " + upper + "\n");
        QCOMPARE(read_file(path), image);
    }

    void the_image_travels_only_over_https_data() {
        QTest::addColumn<QString>("url");
        QTest::newRow("plain http elsewhere") << "http://example.com/Quillora.dmg";
        QTest::newRow("another scheme") << "file:///etc/passwd";
        QTest::newRow("no address") << "";
    }
    void the_image_travels_only_over_https() {
        QFETCH(QString, url);
        quillora::testing::TempHome home;
        fs::create_directory(home.path() / "Downloads");
        try {
            Updater().download_update(url.toStdString());
            QFAIL("the download went ahead");
        } catch (const quillora::Error& error) {
            QVERIFY2(std::string(error.what()).find("https") != std::string::npos, error.what());
        }
        QVERIFY(fs::is_empty(home.path() / "Downloads"));
    }

    void a_missing_downloads_folder_is_created() {
        quillora::testing::TempHome home;
        server->add(ScriptedResponse{.status = 200, .path = "/image.dmg"}.send("the image"));
        const std::string path = Updater().download_update(server->url("/image.dmg"));
        QCOMPARE(path, (home.path() / "Downloads" / IMAGE_NAME).string());
        QCOMPARE(read_file(path), std::string("the image"));
    }

    void a_downloads_folder_that_cannot_be_made_fails_the_download() {
        quillora::testing::TempHome home;
        write_file(home.path() / "Downloads", "a file where the folder belongs");
        QVERIFY_THROWS_EXCEPTION(quillora::Error, Updater().download_update(server->url("/image.dmg")));
        QCOMPARE(read_file(home.path() / "Downloads"), std::string("a file where the folder belongs"));
    }

    void open_update_hands_the_image_to_the_system_opener() {
        QTemporaryDir bin;
        const fs::path log = fs::path(bin.path().toStdString()) / "opened";
        const fs::path opener = fs::path(bin.path().toStdString()) / "xdg-open";
        write_file(opener, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + log.string() + ".tmp' && mv '" +
                               log.string() + ".tmp' '" + log.string() + "'\n");
        fs::permissions(opener, fs::perms::owner_all);
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", bin.path().toUtf8() + ":" + path);
        Updater().open_update("/tmp/a folder/Quillora-Update.dmg; rm -rf x");
        qputenv("PATH", path);
        QTRY_VERIFY_WITH_TIMEOUT(fs::exists(log), 5000);
        QCOMPARE(read_file(log), std::string("1\n/tmp/a folder/Quillora-Update.dmg; rm -rf x\n"));
    }

    void model_download_unpacks_into_the_model_folder_and_deletes_the_archive() {
        if (!endpoints_are_ours()) QSKIP("endpoints are empty in this run");
        quillora::testing::TempHome home;
        const fs::path models = home.path() / "Library/Application Support/Quillora/models";
        server->add(ScriptedResponse{.status = 200, .path = MODEL_PATH}.send(EMBEDDING_ARCHIVE));
        std::vector<Report> seen;
        Updater().download_models(models.string(), [&](int percent, long long downloaded, long long total) {
            seen.emplace_back(percent, downloaded, total);
        });
        QCOMPARE(tree(models), (std::vector<std::string>{"embeddinggemma-onnx/", "embeddinggemma-onnx/onnx/",
                                                         "embeddinggemma-onnx/onnx/model_q4.onnx",
                                                         "embeddinggemma-onnx/tokenizer.json"}));
        QCOMPARE(read_file(models / "embeddinggemma-onnx/onnx/model_q4.onnx"), std::string(20000, 'm'));
        const long long size = static_cast<long long>(EMBEDDING_ARCHIVE.size());
        QVERIFY(!seen.empty());
        QCOMPARE(seen.front(), Report(0, 0, size));
        QCOMPARE(std::get<0>(seen.back()), 100);
    }

    void speech_model_download_unpacks_into_the_destination_itself() {
        if (!endpoints_are_ours()) QSKIP("endpoints are empty in this run");
        quillora::testing::TempHome home;
        const fs::path models = home.path() / "models";
        write_file(models / "embeddinggemma-onnx/tokenizer.json", "stays");
        server->add(ScriptedResponse{.status = 200, .path = VOSK_PATH}.send(make_zip(
            {{"vosk-model-small-en-us-0.15/am/final.mdl", "am"}, {"vosk-model-small-en-us-0.15/README", "r"}})));
        Updater().download_vosk_model(models.string());
        QCOMPARE(tree(models), (std::vector<std::string>{
                                   "embeddinggemma-onnx/", "embeddinggemma-onnx/tokenizer.json",
                                   "vosk-model-small-en-us-0.15/", "vosk-model-small-en-us-0.15/README",
                                   "vosk-model-small-en-us-0.15/am/", "vosk-model-small-en-us-0.15/am/final.mdl"}));
    }

    void downloading_again_replaces_the_archive_files_and_keeps_others() {
        if (!endpoints_are_ours()) QSKIP("endpoints are empty in this run");
        quillora::testing::TempHome home;
        const fs::path models = home.path() / "models";
        write_file(models / "embeddinggemma-onnx/tokenizer.json", "old");
        write_file(models / "embeddinggemma-onnx/config.json", "mine");
        server->add(ScriptedResponse{.status = 200, .path = MODEL_PATH}.send(EMBEDDING_ARCHIVE));
        Updater().download_models(models.string());
        QCOMPARE(read_file(models / "embeddinggemma-onnx/tokenizer.json"), std::string("{\"model\": {}}"));
        QCOMPARE(read_file(models / "embeddinggemma-onnx/config.json"), std::string("mine"));
        QVERIFY(fs::exists(models / "embeddinggemma-onnx/onnx/model_q4.onnx"));
    }

    void a_failed_model_download_leaves_no_half_model_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("cut_short");
        QTest::newRow("error answer") << 404 << QByteArray("missing") << false;
        QTest::newRow("transfer breaks off") << 200 << QByteArray::fromStdString(EMBEDDING_ARCHIVE) << true;
        QTest::newRow("not a ZIP archive") << 200 << QByteArray("<html>maintenance</html>") << false;
        QTest::newRow("hostile member") << 200
                                        << QByteArray::fromStdString(
                                               make_zip({{"tokenizer.json", "{}"}, {"../../../../.bashrc", "evil"}}))
                                        << false;
        QTest::newRow("symbolic link member")
            << 200 << QByteArray::fromStdString(make_zip({{"onnx", "/", 0120777}})) << false;
    }
    void a_failed_model_download_leaves_no_half_model() {
        if (!endpoints_are_ours()) QSKIP("endpoints are empty in this run");
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, cut_short);
        quillora::testing::TempHome home;
        const fs::path models = home.path() / "a/b/models";
        ScriptedResponse response{.status = status, .path = MODEL_PATH};
        if (cut_short) {
            response.header("Content-Length", std::to_string(body.size()))
                .send(body.left(body.size() / 2).toStdString())
                .pause(20ms)
                .cut();
        } else {
            response.send(body.toStdString());
        }
        server->add(response);
        QVERIFY_THROWS_EXCEPTION(std::exception, Updater().download_models(models.string()));
        // The destination was made with its parents; nothing else stays.
        QVERIFY(fs::is_directory(models));
        QCOMPARE(tree(models), std::vector<std::string>{});
        QVERIFY(!fs::exists(home.path() / ".bashrc"));
    }

    void an_empty_endpoint_fails_every_request() {
        if (endpoints_are_ours()) QSKIP("runs only with empty endpoints");
        quillora::testing::TempHome home;
        QVERIFY_THROWS_EXCEPTION(std::exception, Updater().check_for_updates());
        QVERIFY_THROWS_EXCEPTION(std::exception, Updater().download_models((home.path() / "models").string()));
        QCOMPARE(tree(home.path() / "models"), std::vector<std::string>{});
        QVERIFY(server->requests().empty());
    }

    void the_speech_model_archive_defaults_to_its_public_address() {
        if (qEnvironmentVariableIsSet("QUILLORA_VOSK_MODEL_URL")) QSKIP("runs only without a speech model address");
        QCOMPARE(quillora::VOSK_MODEL_URL(),
                 std::string("https://alphacephei.com/vosk/models/vosk-model-small-en-us-0.15.zip"));
    }

    void cleanupTestCase() { server.reset(); }
};

QTEST_GUILESS_MAIN(TestUpdater)
#include "test_updater.moc"
