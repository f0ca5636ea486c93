#include "core/error.h"
#include "services/database/document_chunk_repository.h"
#include "support/temp_database.h"
#include "support/test_vectors.h"

#include <QTest>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

using namespace quillora;
using database::Blob;
using database::DatabaseError;
using database::DocumentChunkRepository;
using database::Row;
using database::ScoredChunk;
using database::Value;
using testing::TempDatabase;
using testing::toward;

Q_DECLARE_METATYPE(std::optional<Json>)
Q_DECLARE_METATYPE(Value)
Q_DECLARE_METATYPE(std::vector<std::string>)

namespace {

DocumentChunk chunk_of(const std::string& resource_id, std::int64_t index, std::vector<float> embedding,
                       const std::string& text = "chunk") {
    return DocumentChunk{.resource_id = resource_id,
                         .filepath = "/docs/" + resource_id + ".md",
                         .chunk_index = index,
                         .start_char = index * 800,
                         .end_char = index * 800 + 1000,
                         .text = text,
                         .embedding = std::move(embedding),
                         .created_at = make_timestamp(2024, 1, 2, 3, 4, 5)};
}

DocumentChunk without_vector(DocumentChunk chunk) {
    chunk.embedding.clear();
    return chunk;
}

std::vector<std::string> texts(const std::vector<ScoredChunk>& hits) {
    std::vector<std::string> out;
    for (const ScoredChunk& hit : hits) out.push_back(hit.chunk.text);
    return out;
}

// Chunks "near-0" .. "near-N" of `resource_id` at growing angles from toward(0),
// starting at `first_angle`, one hundredth of a radian apart.
void store_fan(DocumentChunkRepository& chunks, const std::string& resource_id, int count, double first_angle) {
    std::vector<DocumentChunk> batch;
    for (int i = 0; i < count; ++i) {
        batch.push_back(
            chunk_of(resource_id, i, toward(first_angle + 0.01 * i), resource_id + "-" + std::to_string(i)));
    }
    chunks.create_many(batch);
}

}  // namespace

class TestDocumentChunkRepository : public QObject {
    Q_OBJECT

private slots:
    void chunk_is_stored_with_its_vector_and_read_without_data();
    void chunk_is_stored_with_its_vector_and_read_without();
    void create_many_of_nothing_leaves_the_table();
    void a_failing_insert_rolls_the_whole_batch_back();
    void chunks_by_resource_come_by_index_and_count_and_delete();
    void search_of_an_empty_table_finds_nothing();
    void search_returns_the_nearest_first_with_their_similarity();
    void filtered_search_ranks_only_the_listed_resources_data();
    void filtered_search_ranks_only_the_listed_resources();
    void a_query_of_another_width_is_an_engine_error();
    void the_embedding_is_stored_as_its_exact_float32_bytes();
    void a_vector_that_is_no_finite_float_is_an_engine_error();
    void filtered_search_follows_a_chunk_moved_to_another_resource();
    void searches_answer_for_one_moment_while_chunks_are_replaced();
};

void TestDocumentChunkRepository::chunk_is_stored_with_its_vector_and_read_without_data() {
    QTest::addColumn<std::optional<Json>>("source_meta");
    QTest::addColumn<Value>("stored");
    QTest::addColumn<std::optional<Json>>("read_back");
    QTest::newRow("none") << std::optional<Json>() << Value() << std::optional<Json>();
    QTest::newRow("empty map") << std::optional<Json>(Json::object()) << Value() << std::optional<Json>();
    QTest::newRow("page") << std::optional<Json>(Json{{"page", 3}}) << Value("{\"page\": 3}")
                          << std::optional<Json>(Json{{"page", 3}});
    QTest::newRow("sheet with accent") << std::optional<Json>(Json{{"sheet", "Résumé"}})
                                       << Value("{\"sheet\": \"R\\u00e9sum\\u00e9\"}")
                                       << std::optional<Json>(Json{{"sheet", "Résumé"}});
}

void TestDocumentChunkRepository::chunk_is_stored_with_its_vector_and_read_without() {
    QFETCH(std::optional<Json>, source_meta);
    QFETCH(Value, stored);
    QFETCH(std::optional<Json>, read_back);
    TempDatabase temp;
    DocumentChunkRepository chunks(temp.db());
    DocumentChunk chunk = chunk_of("r", 0, toward(0.3), "Caf\xc3\xa9 au lait");
    chunk.source_meta = source_meta;
    QCOMPARE(chunks.create(chunk), chunk);

    const Row row = temp.row("SELECT text, typeof(embedding), length(embedding), source_meta FROM document_chunks");
    QCOMPARE(row, (Row{"Caf\xc3\xa9 au lait", "blob", 3072, stored}));

    DocumentChunk expected = without_vector(chunk);
    expected.source_meta = read_back;
    QCOMPARE(chunks.get_by_resource("r"), std::vector<DocumentChunk>{expected});
    const std::vector<ScoredChunk> hits = chunks.search(toward(0.3));
    QCOMPARE(hits.size(), std::size_t{1});
    QCOMPARE(hits.front().chunk, expected);
}

void TestDocumentChunkRepository::create_many_of_nothing_leaves_the_table() {
    TempDatabase temp;
    DocumentChunkRepository chunks(temp.db());
    chunks.create(chunk_of("r", 0, toward(0)));
    chunks.create_many({});
    QCOMPARE(chunks.count_by_resource("r"), std::int64_t{1});
}

void TestDocumentChunkRepository::a_failing_insert_rolls_the_whole_batch_back() {
    TempDatabase temp;
    DocumentChunkRepository chunks(temp.db());
    std::vector<DocumentChunk> batch{chunk_of("r", 0, toward(0)), chunk_of("r", 1, toward(0.1)),
                                     chunk_of("r", 2, std::vector<float>(5, 1.0f))};  // not the stored width
    QVERIFY_THROWS_EXCEPTION(DatabaseError, chunks.create_many(batch));
    QCOMPARE(chunks.count_by_resource("r"), std::int64_t{0});

    // The next operation's commit carries nothing of the failed batch.
    chunks.create(chunk_of("other", 0, toward(0)));
    temp.reopen();
    DocumentChunkRepository reopened(temp.db());
    QCOMPARE(reopened.count_by_resource("r"), std::int64_t{0});
    QCOMPARE(reopened.count_by_resource("other"), std::int64_t{1});
    QCOMPARE(reopened.search(toward(0)).size(), std::size_t{1});
}

void TestDocumentChunkRepository::chunks_by_resource_come_by_index_and_count_and_delete() {
    TempDatabase temp;
    DocumentChunkRepository chunks(temp.db());
    // Two documents of one folder: their indexes both start at 0.
    chunks.create_many({chunk_of("folder", 1, toward(0), "a1"), chunk_of("folder", 0, toward(0), "a0")});
    chunks.create_many({chunk_of("folder", 0, toward(0), "b0"), chunk_of("folder", 2, toward(0), "b2")});
    chunks.create(chunk_of("elsewhere", 0, toward(0)));

    std::vector<std::int64_t> indexes;
    for (const DocumentChunk& chunk : chunks.get_by_resource("folder")) {
        QVERIFY(chunk.embedding.empty());
        indexes.push_back(chunk.chunk_index);
    }
    QCOMPARE(indexes, (std::vector<std::int64_t>{0, 0, 1, 2}));
    QCOMPARE(chunks.count_by_resource("folder"), std::int64_t{4});
    QCOMPARE(chunks.count_by_resource("no-such-resource"), std::int64_t{0});
    QVERIFY(chunks.get_by_resource("no-such-resource").empty());

    chunks.delete_by_resource("no-such-resource");
    chunks.delete_by_resource("folder");
    QCOMPARE(chunks.count_by_resource("folder"), std::int64_t{0});
    QCOMPARE(chunks.count_by_resource("elsewhere"), std::int64_t{1});
    QCOMPARE(texts(chunks.search(toward(0))), std::vector<std::string>{"chunk"});
}

void TestDocumentChunkRepository::search_of_an_empty_table_finds_nothing() {
    TempDatabase temp;
    DocumentChunkRepository chunks(temp.db());
    QVERIFY(chunks.search(toward(0)).empty());
    QVERIFY(chunks.search(toward(0), 10, std::vector<std::string>{"r"}).empty());
}

void TestDocumentChunkRepository::search_returns_the_nearest_first_with_their_similarity() {
    TempDatabase temp;
    DocumentChunkRepository chunks(temp.db());
    store_fan(chunks, "r", 15, 0.05);
    const std::vector<float> query = testing::toward(0.0);
    chunks.create(chunk_of("r", 99, query, "copy of the query"));

    const std::vector<ScoredChunk> hits = chunks.search(query);
    QCOMPARE(hits.size(), std::size_t{10});
    QCOMPARE(hits.front().chunk.text, std::string("copy of the query"));
    QVERIFY(std::abs(hits.front().similarity - 1.0) < 1e-6);
    for (std::size_t i = 1; i < hits.size(); ++i) {
        QCOMPARE(hits[i].chunk.text, "r-" + std::to_string(i - 1));
        QVERIFY(std::abs(hits[i].similarity - std::cos(0.05 + 0.01 * static_cast<double>(i - 1))) < 1e-6);
        QVERIFY(hits[i].similarity < hits[i - 1].similarity);
    }
    // None and an empty list both search every chunk.
    QCOMPARE(chunks.search(query, 10, std::vector<std::string>{}), hits);
    QCOMPARE(chunks.search(query, 3).size(), std::size_t{3});
    QCOMPARE(chunks.search(query, 30).size(), std::size_t{16});
}

void TestDocumentChunkRepository::filtered_search_ranks_only_the_listed_resources_data() {
    QTest::addColumn<std::vector<std::string>>("listed");
    QTest::addColumn<std::int64_t>("limit");
    QTest::addColumn<std::vector<std::string>>("expected");
    // "near" holds the 30 chunks nearest to the query; "far" and "farther"
    // lie beyond all of them.
    QTest::newRow("other resources nearer")
        << std::vector<std::string>{"far"} << std::int64_t{3} << std::vector<std::string>{"far-0", "far-1", "far-2"};
    QTest::newRow("two listed, nearest first") << std::vector<std::string>{"farther", "far"} << std::int64_t{4}
                                               << std::vector<std::string>{"far-0", "far-1", "far-2", "far-3"};
    QTest::newRow("fewer chunks than the limit") << std::vector<std::string>{"farther"} << std::int64_t{10}
                                                 << std::vector<std::string>{"farther-0", "farther-1"};
    QTest::newRow("listed resource nearest") << std::vector<std::string>{"near"} << std::int64_t{3}
                                             << std::vector<std::string>{"near-0", "near-1", "near-2"};
    std::vector<std::string> near_then_far;
    for (int i = 0; i < 30; ++i) near_then_far.push_back("near-" + std::to_string(i));
    near_then_far.push_back("far-0");
    QTest::newRow("nearest of two listed, across both")
        << std::vector<std::string>{"far", "near"} << std::int64_t{31} << near_then_far;
    QTest::newRow("listed id twice") << std::vector<std::string>{"far", "far"} << std::int64_t{1}
                                     << std::vector<std::string>{"far-0"};
    QTest::newRow("unknown resource") << std::vector<std::string>{"gone"} << std::int64_t{10}
                                      << std::vector<std::string>{};
    QTest::newRow("an id is only a value")
        << std::vector<std::string>{"far') OR 1=1 --"} << std::int64_t{10} << std::vector<std::string>{};
}

void TestDocumentChunkRepository::filtered_search_ranks_only_the_listed_resources() {
    QFETCH(std::vector<std::string>, listed);
    QFETCH(std::int64_t, limit);
    QFETCH(std::vector<std::string>, expected);
    TempDatabase temp;
    DocumentChunkRepository chunks(temp.db());
    store_fan(chunks, "near", 30, 0.0);
    store_fan(chunks, "far", 6, 1.0);
    store_fan(chunks, "farther", 2, 1.5);

    const std::vector<ScoredChunk> hits = chunks.search(toward(0), limit, listed);
    QCOMPARE(texts(hits), expected);
    for (const ScoredChunk& hit : hits) QVERIFY(hit.chunk.embedding.empty());
}

void TestDocumentChunkRepository::a_query_of_another_width_is_an_engine_error() {
    TempDatabase temp;
    DocumentChunkRepository chunks(temp.db());
    chunks.create(chunk_of("r", 0, toward(0)));
    QVERIFY_THROWS_EXCEPTION(DatabaseError, chunks.search(std::vector<float>(3, 1.0f)));
    QVERIFY_THROWS_EXCEPTION(DatabaseError,
                             chunks.search(std::vector<float>(3, 1.0f), 10, std::vector<std::string>{"r"}));
}

void TestDocumentChunkRepository::the_embedding_is_stored_as_its_exact_float32_bytes() {
    TempDatabase temp;
    DocumentChunkRepository chunks(temp.db());
    std::vector<float> embedding = toward(0.7);
    embedding[2] = 0.1f;
    embedding[3] = -0.0f;
    embedding[4] = std::numeric_limits<float>::denorm_min();
    embedding[5] = std::numeric_limits<float>::max();
    embedding[6] = -1.0f / 3.0f;
    chunks.create(chunk_of("r", 0, embedding));

    Blob expected;
    expected.bytes.resize(embedding.size() * sizeof(float));
    std::memcpy(expected.bytes.data(), embedding.data(), expected.bytes.size());
    QCOMPARE(temp.value("SELECT embedding FROM document_chunks"), Value(expected));
}

void TestDocumentChunkRepository::a_vector_that_is_no_finite_float_is_an_engine_error() {
    TempDatabase temp;
    DocumentChunkRepository chunks(temp.db());
    chunks.create(chunk_of("r", 0, toward(0)));
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        std::vector<float> vector = toward(0.2);
        vector[7] = bad;
        QVERIFY_THROWS_EXCEPTION(DatabaseError,
                                 chunks.create_many({chunk_of("bad", 0, toward(0)), chunk_of("bad", 1, vector)}));
        QVERIFY_THROWS_EXCEPTION(DatabaseError, chunks.search(vector));
        QVERIFY_THROWS_EXCEPTION(DatabaseError, chunks.search(vector, 10, std::vector<std::string>{"r"}));
    }
    QCOMPARE(chunks.count_by_resource("bad"), std::int64_t{0});
    QCOMPARE(chunks.search(toward(0)).size(), std::size_t{1});
}

void TestDocumentChunkRepository::filtered_search_follows_a_chunk_moved_to_another_resource() {
    TempDatabase temp;
    DocumentChunkRepository chunks(temp.db());
    store_fan(chunks, "near", 5, 0.0);
    store_fan(chunks, "far", 5, 1.0);
    QCOMPARE(texts(chunks.search(toward(0), 1, std::vector<std::string>{"far"})), std::vector<std::string>{"far-0"});

    temp.rows("UPDATE document_chunks SET resource_id = 'far' WHERE text = 'near-2'");
    QCOMPARE(texts(chunks.search(toward(0), 2, std::vector<std::string>{"far"})),
             (std::vector<std::string>{"near-2", "far-0"}));
    QCOMPARE(texts(chunks.search(toward(0), 3, std::vector<std::string>{"near"})),
             (std::vector<std::string>{"near-0", "near-1", "near-3"}));
}

// The indexing thread replaces a resource's chunks (one deletion, then one
// batch) while question threads search: each search returns what one moment
// held, either the replaced chunks or the other resource's, never a mix and
// never a chunk that was already gone.
void TestDocumentChunkRepository::searches_answer_for_one_moment_while_chunks_are_replaced() {
    TempDatabase temp;
    DocumentChunkRepository chunks(temp.db());
    store_fan(chunks, "stable", 12, 0.5);
    store_fan(chunks, "replaced", 12, 0.0);
    const std::vector<std::string> replaced_first = texts(chunks.search(toward(0), 10));
    const std::vector<std::string> stable_first =
        texts(chunks.search(toward(0), 10, std::vector<std::string>{"stable"}));

    std::atomic<bool> replacing = true;
    std::atomic<int> searches = 0;
    std::atomic<int> mixed = 0;
    std::atomic<int> errors = 0;
    std::vector<std::thread> questions;
    for (int q = 0; q < 3; ++q) {
        questions.emplace_back([&, q] {
            DocumentChunkRepository own(temp.db());
            const std::optional<std::vector<std::string>> listed =
                q == 0 ? std::nullopt : std::optional(std::vector<std::string>{"stable", "replaced"});
            try {
                while (replacing || searches < 10) {
                    const std::vector<std::string> found = texts(own.search(toward(0), 10, listed));
                    if (found != replaced_first && found != stable_first) ++mixed;
                    ++searches;
                }
            } catch (...) {
                ++errors;
            }
        });
    }
    for (int round = 0; round < 150; ++round) {
        chunks.delete_by_resource("replaced");
        store_fan(chunks, "replaced", 12, 0.0);
    }
    replacing = false;
    for (std::thread& thread : questions) thread.join();
    QCOMPARE(errors.load(), 0);
    QCOMPARE(mixed.load(), 0);
    QCOMPARE(texts(chunks.search(toward(0), 10)), replaced_first);
}

QTEST_GUILESS_MAIN(TestDocumentChunkRepository)
#include "test_document_chunk_repository.moc"
