#include "services/embedder.h"

#include "core/error.h"
#include "services/tokenizer/tokenizer.h"
#include "support/embedding_model.h"
#include "support/temp_home.h"

#include <QTest>

#include <cmath>
#include <thread>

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
            sums[k] += std::sin(static_cast<double>(static_cast<float>(ids[i]) * id_scale + static_cast<float>(i + 1) * position_scale));
        }
    }
    std::vector<float> out(vector_width);
    for (std::size_t k = 0; k < vector_width; ++k) out[k] = static_cast<float>(sums[k] / static_cast<double>(ids.size()));
    return out;
}

float largest_difference(const std::vector<float>& a, const std::vector<float>& b) {
    float largest = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) largest = std::max(largest, std::abs(a[i] - b[i]));
    return largest;
}

}  // namespace

class TestEmbedder : public QObject {
    Q_OBJECT

private Q_SLOTS:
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
            QVERIFY2(QString(error.what()).contains(count) && QString(error.what()).contains("exactly two"), error.what());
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

QTEST_GUILESS_MAIN(TestEmbedder)
#include "test_embedder.moc"
