#include "services/embeddings/embedder.h"

#include "core/error.h"
#include "services/embeddings/tokenizer/tokenizer.h"
#include "support/child_process.h"
#include "support/embedding_model.h"
#include "support/temp_home.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

using quillora::Embedder;
namespace testing = quillora::testing;
namespace fs = std::filesystem;

Q_DECLARE_METATYPE(std::string)

namespace {

constexpr std::size_t vector_width = 768;

// What the two-output test model computes for a list of ids: the mean over
// positions of sin(id * a_k + position * b_k).
std::vector<float> expected_vector(const std::vector<std::uint32_t>& ids) {
    std::vector<double> sums(vector_width, 0.0);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        for (std::size_t k = 0; k < vector_width; ++k) {
            const float id_scale = static_cast<float>(k + 1) * 0.0137f;
            const float position_scale = static_cast<float>(k) * 0.0071f + 0.31f;
            sums[k] += std::sin(static_cast<double>(static_cast<float>(ids[i]) * id_scale +
                                                    static_cast<float>(i + 1) * position_scale));
        }
    }
    std::vector<float> out(vector_width);
    for (std::size_t k = 0; k < vector_width; ++k)
        out[k] = static_cast<float>(sums[k] / static_cast<double>(ids.size()));
    return out;
}

float largest_difference(const std::vector<float>& a, const std::vector<float>& b) {
    float largest = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) largest = std::max(largest, std::abs(a[i] - b[i]));
    return largest;
}

// Texts of many lengths: empty, short, long enough to be cut at the token
// limit, and repeated ones, more of them than one window of embed_many.
std::vector<std::string> texts_of_many_lengths() {
    std::vector<std::string> texts{"", "a", "the text of a chunk", "the text of a chunk"};
    std::string long_text;
    for (int i = 0; i < 1000; ++i) long_text += "word ";
    texts.push_back(long_text);
    for (int i = 0; i < 150; ++i) {
        std::string text;
        for (int word = 0; word < 1 + (i * 7) % 23; ++word) text += "word" + std::to_string(i + word) + " ";
        texts.push_back(text);
    }
    return texts;
}

std::string thread_name(const fs::path& task) {
    std::ifstream comm(task / "comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// The niceness of every thread of this process that bears the main thread's
// name, by thread id: the threads started with std::thread, as the runtime's
// are. Qt and GLib name the threads they start on their own at any moment
// (a D-Bus or file-watch thread), which are left out.
std::map<int, int> thread_niceness() {
    std::map<int, int> niceness;
    const std::string main_name = thread_name(fs::path("/proc/self/task") / std::to_string(getpid()));
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        if (thread_name(task.path()) != main_name) continue;
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // Fields after the command's closing parenthesis; the niceness is the 19th field of the line.
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string field;
        for (int i = 3; i <= 19 && fields >> field; ++i) {
            if (i == 19) niceness[std::stoi(task.path().filename().string())] = std::stoi(field);
        }
    }
    return niceness;
}

// The child of the privacy test: loads the model for both uses and embeds.
int embed_once() {
    const Embedder questions;
    const Embedder indexing(quillora::embedding_runtime::SessionUse::INDEXING);
    questions.embed("where is the contract?", true);
    indexing.embed_many({"first chunk", "a second, longer chunk of text"}, false);
    return 0;
}

constexpr const char* EMBED_ONCE = "--embed-once";

}  // namespace

class TestEmbedder : public QObject {
    Q_OBJECT

private slots:
    void get_model_dir_creates_only_the_application_support_folder();
    void vector_is_the_models_second_output_for_the_prefixed_text_data();
    void vector_is_the_models_second_output_for_the_prefixed_text();
    void query_and_document_prefixes_give_different_vectors();
    void text_past_the_token_limit_is_cut_at_its_end();
    void missing_model_folder_fails_construction();
    void missing_tokenizer_fails_construction_after_the_model_loads();
    void models_without_exactly_two_outputs_fail_every_embed_data();
    void models_without_exactly_two_outputs_fail_every_embed();
    void concurrent_embeds_on_one_embedder_agree();
    void many_texts_get_the_vectors_each_gets_alone_data();
    void many_texts_get_the_vectors_each_gets_alone();
    void every_use_gives_the_same_vectors();
    void background_threads_run_below_the_programs_priority();
    void an_embedding_reaches_no_network_and_writes_only_its_own_files();
};

void TestEmbedder::get_model_dir_creates_only_the_application_support_folder() {
    testing::TempHome home;
    const fs::path support = home.path() / "Library" / "Application Support" / "Quillora";
    QCOMPARE(fs::path(Embedder::get_model_dir()), support / "models" / "embeddinggemma-onnx");
    QVERIFY(fs::is_directory(support));
    QVERIFY(!fs::exists(support / "models"));
    QCOMPARE(fs::path(Embedder::get_model_dir()), support / "models" / "embeddinggemma-onnx");
    QVERIFY(!fs::exists(support / "models"));
    QCOMPARE(Embedder::model_path(), support / "models" / "embeddinggemma-onnx" / "onnx" / "model_q4.onnx");
}

void TestEmbedder::vector_is_the_models_second_output_for_the_prefixed_text_data() {
    QTest::addColumn<std::string>("text");
    QTest::addColumn<bool>("is_query");
    QTest::newRow("query") << std::string("the text of a question") << true;
    QTest::newRow("document") << std::string("the text of a chunk") << false;
    QTest::newRow("empty query: the prefix alone") << std::string() << true;
    QTest::newRow("empty document: the prefix alone") << std::string() << false;
    QTest::newRow("accents and emoji through byte fallback") << std::string("caf\xc3\xa9 \xf0\x9f\x98\x80") << false;
}

void TestEmbedder::vector_is_the_models_second_output_for_the_prefixed_text() {
    QFETCH(std::string, text);
    QFETCH(bool, is_query);
    testing::TempHome home;
    testing::install_embedding_model(Embedder::get_model_dir());
    const Embedder embedder;
    const std::vector<float> vector = embedder.embed(text, is_query);
    QCOMPARE(vector.size(), vector_width);

    auto tokenizer = quillora::tokenizer::Tokenizer::from_file(testing::test_models_dir() / testing::TINY_TOKENIZER);
    const auto encoding = tokenizer.encode((is_query ? embedder.query_prefix : embedder.doc_prefix) + text);
    QCOMPARE(encoding.ids.front(), 2u);
    QVERIFY2(largest_difference(vector, expected_vector(encoding.ids)) < 1e-4f,
             std::to_string(largest_difference(vector, expected_vector(encoding.ids))).c_str());
}

void TestEmbedder::query_and_document_prefixes_give_different_vectors() {
    testing::TempHome home;
    testing::install_embedding_model(Embedder::get_model_dir());
    const Embedder embedder;
    QCOMPARE(embedder.query_prefix, std::string("task: search result | query: "));
    QCOMPARE(embedder.doc_prefix, std::string("title: none | text: "));
    const std::vector<float> query = embedder.embed("where is the contract?", true);
    const std::vector<float> document = embedder.embed("where is the contract?", false);
    QVERIFY(largest_difference(query, document) > 1e-3f);
    QCOMPARE(embedder.embed("where is the contract?"), query);
}

void TestEmbedder::text_past_the_token_limit_is_cut_at_its_end() {
    testing::TempHome home;
    testing::install_embedding_model(Embedder::get_model_dir());
    const Embedder embedder;
    std::string long_text;
    for (int i = 0; i < 1000; ++i) long_text += "word ";
    // Whatever follows the cut changes nothing; the prefix at the start still counts.
    const std::vector<float> cut = embedder.embed(long_text, false);
    QCOMPARE(embedder.embed(long_text + "and a different ending", false), cut);
    QVERIFY(largest_difference(embedder.embed(long_text, true), cut) > 1e-3f);

    auto tokenizer = quillora::tokenizer::Tokenizer::from_file(testing::test_models_dir() / testing::TINY_TOKENIZER);
    auto ids = tokenizer.encode(embedder.doc_prefix + long_text).ids;
    QVERIFY(ids.size() > Embedder::MAX_TOKENS);
    ids.resize(Embedder::MAX_TOKENS);
    QVERIFY(largest_difference(cut, expected_vector(ids)) < 1e-4f);
}

void TestEmbedder::missing_model_folder_fails_construction() {
    testing::TempHome home;
    QVERIFY_THROWS_EXCEPTION(quillora::Error, Embedder());
}

void TestEmbedder::missing_tokenizer_fails_construction_after_the_model_loads() {
    testing::TempHome home;
    testing::install_embedding_model(Embedder::get_model_dir(), testing::TWO_OUTPUT_MODEL, false);
    QVERIFY(fs::exists(Embedder::model_path()));
    try {
        Embedder embedder;
        QFAIL("an Embedder was built without a tokenizer");
    } catch (const quillora::Error& error) {
        QVERIFY2(QString(error.what()).contains("tokenizer"), error.what());
    }
}

void TestEmbedder::models_without_exactly_two_outputs_fail_every_embed_data() {
    QTest::addColumn<std::string>("model");
    QTest::addColumn<QString>("count");
    QTest::newRow("one output") << std::string(testing::ONE_OUTPUT_MODEL) << "1 outputs";
    QTest::newRow("three outputs") << std::string(testing::THREE_OUTPUT_MODEL) << "3 outputs";
}

void TestEmbedder::models_without_exactly_two_outputs_fail_every_embed() {
    QFETCH(std::string, model);
    QFETCH(QString, count);
    testing::TempHome home;
    testing::install_embedding_model(Embedder::get_model_dir(), model);
    const Embedder embedder;
    for (const bool is_query : {true, false}) {
        try {
            embedder.embed("some text", is_query);
            QFAIL("embed gave a vector");
        } catch (const quillora::Error& error) {
            QVERIFY2(QString(error.what()).contains(count) && QString(error.what()).contains("exactly two"),
                     error.what());
        }
        try {
            embedder.embed_many({"some text", "another, longer text"}, is_query);
            QFAIL("embed_many gave vectors");
        } catch (const quillora::Error& error) {
            QVERIFY2(QString(error.what()).contains(count) && QString(error.what()).contains("exactly two"),
                     error.what());
        }
    }
}

void TestEmbedder::concurrent_embeds_on_one_embedder_agree() {
    testing::TempHome home;
    testing::install_embedding_model(Embedder::get_model_dir());
    const Embedder embedder;
    const std::vector<std::string> texts = {"first text", "second, longer text with more words", "", "third"};
    std::vector<std::vector<float>> expected;
    for (const std::string& text : texts) expected.push_back(embedder.embed(text, false));
    std::vector<int> mismatches(8, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < mismatches.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 25; ++round) {
                const std::size_t i = (t + static_cast<std::size_t>(round)) % texts.size();
                if (embedder.embed(texts[i], false) != expected[i]) ++mismatches[t];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    QCOMPARE(mismatches, std::vector<int>(8, 0));
}

void TestEmbedder::many_texts_get_the_vectors_each_gets_alone_data() {
    QTest::addColumn<std::string>("model");
    QTest::addColumn<bool>("is_query");
    QTest::newRow("one row per run, documents") << std::string(testing::TWO_OUTPUT_MODEL) << false;
    QTest::newRow("padded runs, documents") << std::string(testing::BATCHED_MODEL) << false;
    QTest::newRow("padded runs, queries") << std::string(testing::BATCHED_MODEL) << true;
    // Its vectors change with padding, so every text runs alone.
    QTest::newRow("model that ignores the mask") << std::string(testing::BATCHED_UNMASKED_MODEL) << false;
}

void TestEmbedder::many_texts_get_the_vectors_each_gets_alone() {
    QFETCH(std::string, model);
    QFETCH(bool, is_query);
    testing::TempHome home;
    testing::install_embedding_model(Embedder::get_model_dir(), model);
    const Embedder embedder(quillora::embedding_runtime::SessionUse::INDEXING);
    const std::vector<std::string> texts = texts_of_many_lengths();
    const std::vector<std::vector<float>> vectors = embedder.embed_many(texts, is_query);
    QCOMPARE(vectors.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::vector<float> alone = embedder.embed(texts[i], is_query);
        QCOMPARE(vectors[i].size(), vector_width);
        QVERIFY2(largest_difference(vectors[i], alone) <= 1e-5f,
                 ("text " + std::to_string(i) + " differs by " + std::to_string(largest_difference(vectors[i], alone)))
                     .c_str());
    }
    QVERIFY(embedder.embed_many({}, is_query).empty());
}

void TestEmbedder::every_use_gives_the_same_vectors() {
    testing::TempHome home;
    testing::install_embedding_model(Embedder::get_model_dir(), testing::BATCHED_MODEL);
    const Embedder questions;
    const Embedder indexing(quillora::embedding_runtime::SessionUse::INDEXING);
    for (const std::string& text : {std::string("where is the contract?"), std::string("")}) {
        QVERIFY(largest_difference(questions.embed(text, true), indexing.embed(text, true)) <= 1e-5f);
        QVERIFY(largest_difference(questions.embed(text, false), indexing.embed_many({text}, false).front()) <= 1e-5f);
    }
}

void TestEmbedder::background_threads_run_below_the_programs_priority() {
    if (std::thread::hardware_concurrency() < 2) QSKIP("one core: the runtime makes no threads of its own");
    testing::TempHome home;
    testing::install_embedding_model(Embedder::get_model_dir(), testing::BATCHED_MODEL);
    const int own = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    const std::map<int, int> before = thread_niceness();

    const Embedder questions;
    questions.embed("a question", true);
    std::map<int, int> after_questions = thread_niceness();
    for (const auto& [thread, niceness] : after_questions) {
        if (!before.contains(thread)) QCOMPARE(niceness, own);
    }

    const Embedder background(quillora::embedding_runtime::SessionSettings{.threads = 4, .background_priority = true});
    background.embed_many({"one chunk", "another chunk of the file"}, false);
    // Each of the runtime's new threads lowers itself when it first runs,
    // which on a busy machine may come after the embedding has ended.
    const auto new_threads_and_lowered = [&] {
        int made = 0;
        int lowered = 0;
        for (const auto& [thread, niceness] : thread_niceness()) {
            if (after_questions.contains(thread)) continue;
            ++made;
            lowered += niceness == 19;
        }
        return std::pair(made, lowered);
    };
    QVERIFY(QTest::qWaitFor(
        [&] {
            const auto [made, lowered] = new_threads_and_lowered();
            return made > 0 && lowered == made;
        },
        20000));
    // The thread that runs the model keeps its own priority.
    QCOMPARE(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), own);
}

// The embedding runtime left to itself writes a device identifier and an
// event queue under ~/.cache, a debug log in /tmp and reports to its vendor.
// A child process loads the model and embeds under strace, which records
// every socket it opens and every file it creates, writes or removes.
void TestEmbedder::an_embedding_reaches_no_network_and_writes_only_its_own_files() {
    const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
    QVERIFY2(!strace.isEmpty(), "strace is missing: scripts/setup installs it");
    testing::TempHome home;
    testing::install_embedding_model(Embedder::get_model_dir(), testing::BATCHED_MODEL);
    QTemporaryDir scratch;
    const QString log = scratch.filePath(QStringLiteral("calls.log"));

    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("ORT_DISABLE_TELEMETRY"));  // the program turns it off itself
    child.setProcessEnvironment(environment);
    child.start(strace, {QStringLiteral("-f"), QStringLiteral("-qq"), QStringLiteral("-o"), log, QStringLiteral("-e"),
                         QStringLiteral("trace=socket,connect,sendto,sendmsg,open,openat,creat,mkdir,mkdirat,rename,"
                                        "renameat,renameat2,unlink,unlinkat,link,linkat,symlink,symlinkat,truncate"),
                         QString::fromStdString(testing::own_executable()), QString::fromLatin1(EMBED_ONCE)});
    QVERIFY(child.waitForFinished(120000));
    QCOMPARE(child.exitCode(), 0);

    const std::string own_folder = (home.path() / "Library" / "Application Support" / "Quillora").string() + "/";
    std::ifstream calls(log.toStdString());
    std::vector<std::string> reached;
    std::vector<std::string> written;
    const std::regex path_call(
        R"re(^\d+\s+(open|openat|creat|mkdir|mkdirat|rename|renameat2?|unlink|unlinkat|link|linkat|symlink|symlinkat|truncate)\((?:AT_FDCWD, |\d+, )?"([^"]*)"(.*)$)re");
    // With several threads a call can be split: "pid call(args <unfinished ...>"
    // and later "pid <... call resumed>rest"; the two halves are joined first.
    std::map<std::string, std::string> unfinished;
    for (std::string line; std::getline(calls, line);) {
        const std::string pid = line.substr(0, line.find(' '));
        if (const std::size_t cut = line.find(" <unfinished ...>"); cut != std::string::npos) {
            unfinished[pid] = line.substr(0, cut);
            continue;
        }
        if (const std::size_t resumed = line.find(" resumed>"); resumed != std::string::npos && unfinished.count(pid)) {
            line = unfinished[pid] + line.substr(resumed + std::string(" resumed>").size());
            unfinished.erase(pid);
        }
        if (line.find(" socket(") != std::string::npos || line.find(" connect(") != std::string::npos ||
            line.find(" sendto(") != std::string::npos || line.find(" sendmsg(") != std::string::npos) {
            reached.push_back(line);
            continue;
        }
        std::smatch match;
        if (!std::regex_search(line, match, path_call)) continue;
        const std::string call = match[1];
        const std::string path = match[2];
        const std::string rest = match[3];
        const bool opens = call == "open" || call == "openat";
        if (opens && rest.find("O_WRONLY") == std::string::npos && rest.find("O_RDWR") == std::string::npos &&
            rest.find("O_CREAT") == std::string::npos) {
            continue;  // read only
        }
        if (rest.find("= -1") != std::string::npos) continue;  // refused: nothing written
        if (path.starts_with(own_folder) || path.starts_with("/dev/")) continue;
        written.push_back(line);
    }
    QVERIFY2(reached.empty(), ("network calls: " + (reached.empty() ? std::string() : reached.front())).c_str());
    QVERIFY2(written.empty(),
             ("written outside the program's folders: " + (written.empty() ? std::string() : written.front())).c_str());
    QVERIFY(!fs::exists(home.path() / ".cache"));
}

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == EMBED_ONCE) {
        QCoreApplication app(argc, argv);
        return embed_once();
    }
    QCoreApplication app(argc, argv);
    TestEmbedder test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_embedder.moc"
