// The embedding model downloaded as the files of its repository: a loopback
// server laid out like the Hugging Face repository, whose answers redirect
// to a second one that serves the files, as the real one redirects to its
// content host. Both speak https with the test certificate.
#include "services/downloads/model_files.h"

#include "core/error.h"
#include "services/embeddings/embedder.h"
#include "services/permissions.h"
#include "services/updater.h"
#include "support/embedding_model.h"
#include "support/http_test_server.h"
#include "support/temp_home.h"
#include "support/test_files.h"

#include <QtTest>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <tuple>

namespace fs = std::filesystem;
using quillora::Updater;
using quillora::testing::HttpTestServer;
using quillora::testing::read_file;
using quillora::testing::ScriptedResponse;
using quillora::testing::served_file;
using quillora::testing::tree;
using quillora::testing::with_range;
using quillora::testing::without_range;
using quillora::testing::write_file;
using Scheme = HttpTestServer::Scheme;
using Report = std::tuple<int, long long, long long>;

namespace {

constexpr char REPOSITORY[] = "/onnx-community/embeddinggemma-300m-ONNX/resolve/main";
constexpr char WEIGHTS[] = "onnx/model_q4.onnx_data";
constexpr long long WEIGHTS_SIZE = 200000;

std::string bytes_of(char seed, std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i % 23);
    return bytes;
}

// The repository's three files, the weights far the largest.
const std::map<std::string, std::string>& model_files() {
    static const std::map<std::string, std::string> files{{"tokenizer.json", bytes_of('t', 3000)},
                                                          {"onnx/model_q4.onnx", bytes_of('g', 5000)},
                                                          {WEIGHTS, bytes_of('w', WEIGHTS_SIZE)}};
    return files;
}

long long total_size() {
    long long total = 0;
    for (const auto& [path, bytes] : model_files()) total += static_cast<long long>(bytes.size());
    return total;
}

// Where the content host serves a file: a path of its own, signed like a CDN's.
std::string content_path(const std::string& file) { return "/blobs/" + file + "?X-Amz-Signature=4f2a"; }

// The repository, its content host, and where the model lands.
struct Servers {
    HttpTestServer repository{Scheme::https};
    HttpTestServer content{Scheme::https};
    HttpTestServer plain;  // an http content host, for the refused redirect

    // Each file's address answers with a redirect to the content host.
    void redirect_to_content(const std::string& file, int status = 302) {
        repository.add(
            ScriptedResponse{.status = status, .path = std::string(REPOSITORY) + "/" + file, .repeat = true}.header(
                "Location", content.url(content_path(file))));
    }
    void serve_everything() {
        for (const auto& [file, bytes] : model_files()) {
            redirect_to_content(file, file == WEIGHTS ? 307 : 302);
            content.add(served_file(content_path(file), bytes));
        }
    }
    std::vector<quillora::testing::RecordedRequest> all_requests() const {
        auto all = repository.requests();
        for (const auto* server : {&content, &plain}) {
            const auto more = server->requests();
            all.insert(all.end(), more.begin(), more.end());
        }
        return all;
    }
};

fs::path models_folder(const quillora::testing::TempHome& home) {
    return home.path() / "Library" / "Application Support" / "Quillora" / "models";
}

// How a row sets its servers up before its attempts, and between them.
using Setup = std::function<void(Servers&, const fs::path& models)>;

const std::string& weights_bytes() { return model_files().at(WEIGHTS); }

// The weights as a newer revision of the repository has them: as long, other bytes.
const std::string& newer_weights() {
    static const std::string bytes = bytes_of('W', WEIGHTS_SIZE);
    return bytes;
}

// The weights' full GET is cut once half of it is out.
void cut_weights_midway(Servers& servers) {
    servers.content.add(ScriptedResponse{.status = 200, .path = content_path(WEIGHTS), .when = without_range()}
                            .header("Content-Length", std::to_string(WEIGHTS_SIZE))
                            .send(weights_bytes().substr(0, WEIGHTS_SIZE / 2))
                            .pause(std::chrono::milliseconds(20))
                            .cut());
}

}  // namespace

Q_DECLARE_METATYPE(Setup)

class TestModelFiles : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY2(!quillora::MODEL_URL(), "runs only without QUILLORA_MODEL_URL");
        quillora::testing::trust_test_certificate();
        // A maker's key in the environment, so that a request that carried it would show.
        qputenv("QUILLORA_API_KEY", "bWFrZXJzLWtleS0wMTIzNDU2Nzg5MDEyMzQ1Njc4OTAxMjM0NTY3ODkwMTIzNDU2");
    }

    void the_default_source_is_the_public_repository() {
        QCOMPARE(std::string(quillora::MODEL_REPOSITORY_URL),
                 std::string("https://huggingface.co/onnx-community/embeddinggemma-300m-ONNX/resolve/main"));
        QCOMPARE((std::vector<std::string>(quillora::MODEL_REPOSITORY_FILES.begin(),
                                           quillora::MODEL_REPOSITORY_FILES.end())),
                 (std::vector<std::string>{"tokenizer.json", "onnx/model_q4.onnx", "onnx/model_q4.onnx_data"}));
    }

    // Every row: its servers, then up to two attempts; the last one's outcome
    // and what each left on disk.
    void downloads_the_three_files_safely_data() {
        QTest::addColumn<Setup>("setup");         // before the first attempt
        QTest::addColumn<Setup>("before_retry");  // before a second attempt; none for one attempt
        QTest::addColumn<QString>("failure");     // what the first attempt's message holds; "" when it succeeds
        // The weights' part stays after the first attempt, and the next one
        // asks for the rest of it: a second attempt after a failure, or the
        // one attempt after a killed download.
        QTest::addColumn<bool>("resumes");

        const Setup everything = [](Servers& servers, const fs::path&) { servers.serve_everything(); };
        const Setup none;
        QTest::newRow("all three files through their redirects") << everything << none << "" << false;
        QTest::newRow("a redirect to http") << Setup([](Servers& servers, const fs::path&) {
            servers.repository.add(
                ScriptedResponse{.status = 302, .path = std::string(REPOSITORY) + "/" + WEIGHTS, .repeat = true}.header(
                    "Location", servers.plain.url(content_path(WEIGHTS))));
            servers.plain.add(served_file(content_path(WEIGHTS), weights_bytes()));
            servers.serve_everything();
        }) << none << "which is not an https address"
                                            << false;
        QTest::newRow("six redirects") << Setup([](Servers& servers, const fs::path&) {
            const std::string start = std::string(REPOSITORY) + "/" + WEIGHTS;
            servers.repository.add(
                ScriptedResponse{.status = 302, .path = start, .repeat = true}.header("Location", "/hop1"));
            for (int hop = 1; hop <= 5; ++hop) {
                servers.repository.add(
                    ScriptedResponse{.status = 302, .path = "/hop" + std::to_string(hop), .repeat = true}.header(
                        "Location", "/hop" + std::to_string(hop + 1)));
            }
            servers.repository.add(ScriptedResponse{.status = 302, .path = "/hop6", .repeat = true}.header(
                "Location", servers.content.url(content_path(WEIGHTS))));
            servers.serve_everything();
        }) << none << "more than 5 redirects"
                                       << false;
        QTest::newRow("a 404 of the weights file") << Setup([](Servers& servers, const fs::path&) {
            servers.content.add(
                ScriptedResponse{.status = 404, .path = content_path(WEIGHTS), .repeat = true}.send("Entry not found"));
            servers.serve_everything();
        }) << none << "HTTP status 404" << false;
        QTest::newRow("a transfer cut mid-file, then resumed") << Setup([](Servers& servers, const fs::path&) {
            cut_weights_midway(servers);
            servers.serve_everything();
        }) << none << "got only 100000 of 200000 bytes" << true;
        QTest::newRow("a transfer cut mid-file, then started again") << Setup([](Servers& servers, const fs::path&) {
            cut_weights_midway(servers);
            servers.serve_everything();
        }) << Setup([](Servers& servers, const fs::path&) {
            // A server that ignores ranges sends the whole file again, and
            // it is a newer one: bytes kept from the old would show.
            servers.content.add_first(
                ScriptedResponse{.status = 200,
                                 .path = content_path(WEIGHTS),
                                 .when = with_range("bytes=" + std::to_string(WEIGHTS_SIZE / 2) + "-")}
                    .send(newer_weights()));
        }) << "got only 100000 of 200000 bytes" << true;
        QTest::newRow("a body shorter than its Content-Length") << Setup([](Servers& servers, const fs::path&) {
            servers.content.add(ScriptedResponse{.status = 200, .path = content_path(WEIGHTS), .when = without_range()}
                                    .header("Content-Length", std::to_string(WEIGHTS_SIZE))
                                    .send(weights_bytes().substr(0, WEIGHTS_SIZE / 2)));
            servers.serve_everything();
        }) << none << "ended early" << true;
        QTest::newRow("a full disk") << everything << none << QString::fromLocal8Bit(std::strerror(EFBIG)) << false;
        QTest::newRow("a models folder that cannot be made") << Setup([](Servers& servers, const fs::path& models) {
            servers.serve_everything();
            fs::create_directories(models.parent_path());
            write_file(models, "a file where the folder belongs");
        }) << none << QString::fromLocal8Bit(std::strerror(ENOTDIR))
                                                             << false;
        QTest::newRow("the staging folder of a killed download") << Setup([](Servers& servers, const fs::path& models) {
            servers.serve_everything();
            // What a download killed in the weights leaves: two whole files, part of the third.
            const fs::path staging = quillora::model_files::staging_dir(models / "embeddinggemma-onnx");
            write_file(staging / "tokenizer.json", model_files().at("tokenizer.json"));
            write_file(staging / "onnx" / "model_q4.onnx", model_files().at("onnx/model_q4.onnx"));
            write_file(staging / (std::string(WEIGHTS) + ".part"), weights_bytes().substr(0, 70000));
        }) << none << "" << true;
    }
    void downloads_the_three_files_safely() {
        QFETCH(Setup, setup);
        QFETCH(Setup, before_retry);
        QFETCH(QString, failure);
        QFETCH(bool, resumes);
        quillora::testing::TempHome home;
        const fs::path models = models_folder(home);
        const fs::path model_dir = models / "embeddinggemma-onnx";
        Servers servers;
        quillora::use_model_repository_at(servers.repository.url(REPOSITORY));
        setup(servers, models);
        const bool killed = QTest::currentDataTag() == QStringLiteral("the staging folder of a killed download");
        // What a killed download left is no model: the next start does not take it for one.
        QVERIFY(!quillora::permissions::check_model_downloaded());

        std::vector<Report> reports;
        auto attempt = [&]() -> std::string {
            reports.clear();
            try {
                Updater().download_models(models.string(), [&](int percent, long long downloaded, long long total) {
                    reports.emplace_back(percent, downloaded, total);
                });
            } catch (const std::exception& error) {
                return error.what();
            }
            return {};
        };
        std::string message;
        {
            std::unique_ptr<quillora::testing::FileSizeLimit> full_disk;
            if (QTest::currentDataTag() == QStringLiteral("a full disk")) {
                full_disk = std::make_unique<quillora::testing::FileSizeLimit>(WEIGHTS_SIZE / 2);
            }
            message = attempt();
        }
        const bool retried = !failure.isEmpty() && resumes;
        const bool started_again = static_cast<bool>(before_retry);
        if (failure.isEmpty()) {
            QVERIFY2(message.empty(), message.c_str());
        } else {
            QVERIFY2(message.find(failure.toStdString()) != std::string::npos, message.c_str());
            // The message names the file that failed.
            if (!QString(QTest::currentDataTag()).contains("folder")) {
                QVERIFY2(message.find(WEIGHTS) != std::string::npos, message.c_str());
            }
            // Nothing of the attempt counts as a model.
            QVERIFY(!fs::exists(model_dir));
            QVERIFY(!quillora::permissions::check_model_downloaded());
            const fs::path staging = quillora::model_files::staging_dir(model_dir);
            if (retried) {
                // What broke off stays, for the next attempt to continue, under its temporary name.
                QCOMPARE(fs::file_size(staging / (std::string(WEIGHTS) + ".part")), std::uintmax_t(WEIGHTS_SIZE / 2));
                QVERIFY(!fs::exists(staging / WEIGHTS));
            } else {
                QVERIFY2(!fs::exists(staging), "the staging folder stayed");
            }
            if (!retried) return;
            if (before_retry) before_retry(servers, models);
            message = attempt();
            QVERIFY2(message.empty(), message.c_str());
        }

        // The model folder holds the three files exactly as served, and nothing else is left.
        QVERIFY(quillora::permissions::check_model_downloaded());
        for (const auto& [file, bytes] : model_files()) {
            QCOMPARE(read_file(model_dir / file), file == WEIGHTS && started_again ? newer_weights() : bytes);
        }
        QCOMPARE(tree(models),
                 (std::vector<std::string>{
                     "embeddinggemma-onnx/", "embeddinggemma-onnx/onnx/", "embeddinggemma-onnx/onnx/model_q4.onnx",
                     "embeddinggemma-onnx/onnx/model_q4.onnx_data", "embeddinggemma-onnx/tokenizer.json"}));
        if (!killed) QCOMPARE(fs::status(model_dir).permissions() & fs::perms::all, fs::perms::owner_all);

        // Progress over all three files: never back, 100 only at the end.
        QVERIFY(!reports.empty());
        for (std::size_t i = 0; i < reports.size(); ++i) {
            QCOMPARE(std::get<2>(reports[i]), total_size());
            if (i > 0) QVERIFY(std::get<0>(reports[i]) >= std::get<0>(reports[i - 1]));
            if (i > 0) QVERIFY(std::get<1>(reports[i]) >= std::get<1>(reports[i - 1]));
            if (i + 1 < reports.size()) QVERIFY(std::get<0>(reports[i]) < 100);
        }
        QCOMPARE(reports.back(), Report(100, total_size(), total_size()));
        QCOMPARE(std::count_if(reports.begin(), reports.end(),
                               [](const Report& report) { return std::get<0>(report) == 100; }),
                 std::ptrdiff_t(1));

        // A resumed weights file was asked for from where it broke off.
        if (resumes) {
            bool asked_for_rest = false;
            for (const auto& request : servers.content.requests()) {
                const auto range = request.header("Range");
                if (request.target == content_path(WEIGHTS) && range && *range != "bytes=0-0") {
                    asked_for_rest =
                        *range == (killed ? "bytes=70000-" : "bytes=" + std::to_string(WEIGHTS_SIZE / 2) + "-");
                }
            }
            QVERIFY2(asked_for_rest, "the rest of the weights was not asked for with a Range request");
        }
    }

    // No request of the download carries a key, or anything like a login.
    void no_request_carries_a_key() {
        quillora::testing::TempHome home;
        Servers servers;
        servers.serve_everything();
        quillora::use_model_repository_at(servers.repository.url(REPOSITORY));
        Updater().download_models(models_folder(home).string());
        const auto requests = servers.all_requests();
        QVERIFY(requests.size() >= 6);
        for (const auto& request : requests) {
            for (const char* header : {"Authorization", "X-API-Key", "Cookie", "Proxy-Authorization"}) {
                QVERIFY2(!request.header(header), request.raw.c_str());
            }
            QVERIFY(request.raw.find("makers-key") == std::string::npos);
        }
    }

    // An older, damaged folder is replaced whole, and gone afterwards.
    void an_older_model_folder_is_replaced_whole() {
        quillora::testing::TempHome home;
        const fs::path model_dir = models_folder(home) / "embeddinggemma-onnx";
        write_file(model_dir / "onnx" / "model_q4.onnx", "half an old archive");
        write_file(model_dir / "stray.bin", "left from before");
        Servers servers;
        servers.serve_everything();
        quillora::use_model_repository_at(servers.repository.url(REPOSITORY));
        Updater().download_models(models_folder(home).string());
        QCOMPARE(tree(model_dir), (std::vector<std::string>{"onnx/", "onnx/model_q4.onnx", "onnx/model_q4.onnx_data",
                                                            "tokenizer.json"}));
        QCOMPARE(tree(models_folder(home)).size(), std::size_t(5));
    }

    // The published layout: the graph, and its weights in a file beside it
    // that the runtime reads from the graph's folder.
    void the_downloaded_model_loads_with_its_weights_beside_it() {
        quillora::testing::TempHome home;
        const fs::path built = quillora::testing::test_models_dir();
        const std::map<std::string, std::string> published{
            {"tokenizer.json", read_file(built / quillora::testing::TINY_TOKENIZER)},
            {"onnx/model_q4.onnx", read_file(built / quillora::testing::EXTERNAL_DATA_MODEL_DIR / "model_q4.onnx")},
            {WEIGHTS, read_file(built / quillora::testing::EXTERNAL_DATA_MODEL_DIR / "model_q4.onnx_data")}};
        Servers servers;
        for (const auto& [file, bytes] : published) {
            servers.redirect_to_content(file);
            servers.content.add(served_file(content_path(file), bytes));
        }
        quillora::use_model_repository_at(servers.repository.url(REPOSITORY));
        Updater().download_models(models_folder(home).string());
        const quillora::Embedder embedder;
        const std::vector<float> vector = embedder.embed("holiday days per year", true);
        QCOMPARE(vector.size(), std::size_t(768));
        QVERIFY(std::any_of(vector.begin(), vector.end(), [](float value) { return value != 0.0f; }));
    }

    void a_model_that_cannot_be_loaded_is_discarded() {
        quillora::testing::TempHome home;
        const fs::path model_dir = models_folder(home) / "embeddinggemma-onnx";
        write_file(model_dir / "onnx" / "model_q4.onnx", "not a model");
        write_file(model_dir / "tokenizer.json", "{}");
        quillora::discard_unloadable_model(model_dir.string());
        QVERIFY(!fs::exists(model_dir));
        QCOMPARE(tree(models_folder(home)), std::vector<std::string>{});
    }
};

QTEST_GUILESS_MAIN(TestModelFiles)
#include "test_model_files.moc"
