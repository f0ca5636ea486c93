#include "core/error.h"
#include "core/text.h"
#include "services/database/rag_service.h"
#include "support/temp_database.h"
#include "support/test_vectors.h"

#include <QTest>

#include <cmath>
#include <optional>
#include <stdexcept>
#include <vector>

using namespace quillora;
using database::ChunkPiece;
using database::RAGService;
using database::SearchResult;
using database::Value;
using testing::TempDatabase;
using testing::toward;

Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(std::vector<ChunkPiece>)

namespace {

// Text without any sentence boundary: the letters a to j over and over.
std::string letters(std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += static_cast<char>('a' + i % 10);
    return out;
}

std::string repeat(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// An embedding function that records its calls and answers with vectors
// fanning out from toward(0), one hundredth of a radian per call.
struct RecordingEmbedder {
    std::vector<std::string> calls;
    std::function<void(const std::string&)> on_call;

    database::EmbeddingFunction function() {
        return [this](const std::string& text) {
            if (on_call) on_call(text);
            calls.push_back(text);
            return toward(0.01 * static_cast<double>(calls.size()));
        };
    }
};

Resource folder_named(const std::string& name) {
    return Resource{.resource_type = ResourceType::FOLDER, .name = name, .path = "/home/u/" + name};
}

// Stores one chunk of `resource_id` with the given text and vector.
void store_chunk(RAGService& rag, const std::string& resource_id, const std::string& text, std::vector<float> vector) {
    rag.chunks().create(
        DocumentChunk{.resource_id = resource_id, .filepath = "/f", .text = text, .embedding = std::move(vector)});
}

}  // namespace

class TestRAGService : public QObject {
    Q_OBJECT

private slots:
    void chunker_cuts_as_specified_data();
    void chunker_cuts_as_specified();
    void chunker_keeps_to_its_defaults_on_a_long_text();
    void chunker_rejects_an_overlap_that_never_advances_data();
    void chunker_rejects_an_overlap_that_never_advances();

    void indexing_embeds_each_chunk_once_and_stores_one_batch();
    void indexing_stores_nothing_when_embedding_fails();
    void indexing_blank_or_no_segments_stores_nothing();
    void index_text_stores_one_segment_without_metadata();

    void search_attaches_resources_and_ranks_the_query_first();
    void filtered_search_ignores_nearer_chunks_of_other_resources();
    void context_stops_at_the_first_piece_that_does_not_fit();
    void context_skips_hits_whose_resource_is_gone();
    void delete_resource_removes_chunks_and_row_but_keeps_links();
};

void TestRAGService::chunker_cuts_as_specified_data() {
    QTest::addColumn<std::string>("text");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("overlap");
    QTest::addColumn<std::vector<ChunkPiece>>("pieces");

    QTest::newRow("worked example") << std::string("Alpha beta gamma. Delta! Epsilon zeta eta theta iota.") << 30LL
                                    << 5LL
                                    << std::vector<ChunkPiece>{{"Alpha beta gamma.", 0, 18},
                                                               {"mma. Delta! Epsilon zeta eta t", 13, 43},
                                                               {"eta theta iota.", 38, 53}};
    QTest::newRow("1500 characters without a separator")
        << letters(1500) << 1000LL << 200LL
        << std::vector<ChunkPiece>{{letters(1000), 0, 1000}, {letters(1500).substr(800), 800, 1500}};
    QTest::newRow("exactly size: no boundary search")
        << std::string("Hi. There! Yes? Ok.") << 19LL << 5LL << std::vector<ChunkPiece>{{"Hi. There! Yes? Ok.", 0, 19}};
    QTest::newRow("separator before the half mark ignored")
        << std::string("Hi. abcdefghijklmnopqrstuvwxyz") << 20LL << 2LL
        << std::vector<ChunkPiece>{{"Hi. abcdefghijklmnop", 0, 20}, {"opqrstuvwxyz", 18, 30}};
    QTest::newRow("full stop and line break")
        << std::string("abcdefghijkl.\nmnopqrstuvwxyz") << 20LL << 2LL
        << std::vector<ChunkPiece>{{"abcdefghijkl.", 0, 14}, {".\nmnopqrstuvwxyz", 12, 28}};
    QTest::newRow("earlier separator in the order wins")
        << std::string("abcdefghijk! lmn? opqrstuvwxyz") << 20LL << 2LL
        << std::vector<ChunkPiece>{{"abcdefghijk!", 0, 13}, {"! lmn? opqrstuvwxyz", 11, 30}};
    QTest::newRow("question mark") << std::string("abcdefghijkl? mnopqrstuvwxyz") << 20LL << 0LL
                                   << std::vector<ChunkPiece>{{"abcdefghijkl?", 0, 14}, {"mnopqrstuvwxyz", 14, 28}};
    QTest::newRow("empty text") << std::string() << 1000LL << 200LL << std::vector<ChunkPiece>{};
    QTest::newRow("whitespace only") << std::string(" \n\t \xe3\x80\x80 ") << 1000LL << 200LL
                                     << std::vector<ChunkPiece>{};
    QTest::newRow("blank windows yield no piece")
        << std::string(10, 'a') + std::string(20, ' ') + std::string(10, 'b') << 10LL << 0LL
        << std::vector<ChunkPiece>{{std::string(10, 'a'), 0, 10}, {std::string(10, 'b'), 30, 40}};
    QTest::newRow("emoji and CJK count as one character each")
        << repeat("😀", 12) + ". " + repeat("語", 10) << 20LL << 3LL
        << std::vector<ChunkPiece>{{repeat("😀", 12) + ".", 0, 14}, {"😀. " + repeat("語", 10), 11, 24}};
    QTest::newRow("Unicode whitespace is stripped") << std::string(
                                                           "\xe3\x80\x80"
                                                           "abc\xc2\xa0")
                                                    << 10LL << 2LL << std::vector<ChunkPiece>{{"abc", 0, 5}};
}

void TestRAGService::chunker_cuts_as_specified() {
    QFETCH(std::string, text);
    QFETCH(qint64, size);
    QFETCH(qint64, overlap);
    QFETCH(std::vector<ChunkPiece>, pieces);
    const std::vector<ChunkPiece> cut = RAGService::_chunk_text(text, size, overlap);
    QCOMPARE(cut, pieces);
    for (const ChunkPiece& piece : cut) {
        QCOMPARE(piece.text, text::strip(text::slice(text, static_cast<std::size_t>(piece.start),
                                                     static_cast<std::size_t>(piece.end))));
    }
}

void TestRAGService::chunker_keeps_to_its_defaults_on_a_long_text() {
    // Sentences everywhere: every window ends on a boundary past its half.
    const std::string text = repeat("This is one short sentence. ", 200);
    const std::vector<ChunkPiece> cut =
        RAGService::_chunk_text(text, RAGService::DEFAULT_CHUNK_SIZE, RAGService::DEFAULT_CHUNK_OVERLAP);
    QVERIFY(cut.size() > 1);
    for (std::size_t i = 0; i < cut.size(); ++i) {
        QVERIFY(cut[i].end - cut[i].start <= RAGService::DEFAULT_CHUNK_SIZE);
        if (i + 1 < cut.size()) {
            QVERIFY(cut[i].text.ends_with("."));
            QCOMPARE(cut[i + 1].start, cut[i].end - RAGService::DEFAULT_CHUNK_OVERLAP);
            QVERIFY(cut[i + 1].start - cut[i].start >= 303);
        }
    }
    QCOMPARE(cut.back().end, static_cast<std::int64_t>(text::length(text)));
}

void TestRAGService::chunker_rejects_an_overlap_that_never_advances_data() {
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("overlap");
    QTest::addColumn<bool>("rejected");
    QTest::newRow("defaults") << 1000LL << 200LL << false;
    QTest::newRow("just below half plus three") << 1000LL << 502LL << false;
    QTest::newRow("half plus three") << 1000LL << 503LL << true;
    QTest::newRow("overlap equal to size") << 1000LL << 1000LL << true;
    QTest::newRow("small size, below size") << 4LL << 3LL << false;
    QTest::newRow("small size, equal to size") << 4LL << 4LL << true;
    QTest::newRow("size 0") << 0LL << 0LL << true;
    QTest::newRow("negative size") << -5LL << -10LL << true;
}

void TestRAGService::chunker_rejects_an_overlap_that_never_advances() {
    QFETCH(qint64, size);
    QFETCH(qint64, overlap);
    QFETCH(bool, rejected);
    // A text full of boundaries just past every half mark: the shortest windows.
    const std::string text = repeat(letters(static_cast<std::size_t>(std::max<qint64>(size, 1) / 2 + 1)) + ". ", 50);
    if (rejected) {
        QVERIFY_THROWS_EXCEPTION(ValueError, RAGService::_chunk_text(text, size, overlap));
        return;
    }
    const std::vector<ChunkPiece> cut = RAGService::_chunk_text(text, size, overlap);
    QVERIFY(!cut.empty());
    for (std::size_t i = 1; i < cut.size(); ++i) QVERIFY(cut[i].start > cut[i - 1].start);
}

void TestRAGService::indexing_embeds_each_chunk_once_and_stores_one_batch() {
    TempDatabase temp;
    RAGService rag(temp.db());
    RecordingEmbedder embedder;
    // Nothing of the document is stored while its chunks are being embedded.
    std::vector<std::int64_t> stored_during_calls;
    embedder.on_call = [&](const std::string&) { stored_during_calls.push_back(rag.chunks().count_by_resource("r")); };

    const std::vector<TextSegment> segments{TextSegment{.text = letters(1500), .meta = Json{{"page", 1}}},
                                            TextSegment{.text = letters(1500), .meta = Json::object()}};
    QCOMPARE(rag.index_text_with_meta("r", "/docs/a.pdf", segments, embedder.function()), std::int64_t{4});

    QCOMPARE(embedder.calls, (std::vector<std::string>{letters(1000), letters(1500).substr(800), letters(1000),
                                                       letters(1500).substr(800)}));
    QCOMPARE(stored_during_calls, (std::vector<std::int64_t>{0, 0, 0, 0}));

    const std::vector<DocumentChunk> chunks = rag.chunks().get_by_resource("r");
    QCOMPARE(chunks.size(), std::size_t{4});
    const std::vector<std::pair<std::int64_t, std::int64_t>> offsets{{0, 1000}, {800, 1500}, {0, 1000}, {800, 1500}};
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        QCOMPARE(chunks[i].chunk_index, static_cast<std::int64_t>(i));
        QCOMPARE(std::pair(chunks[i].start_char, chunks[i].end_char), offsets[i]);
        QCOMPARE(chunks[i].filepath, std::string("/docs/a.pdf"));
        QCOMPARE(chunks[i].text, embedder.calls[i]);
        QCOMPARE(chunks[i].source_meta, i < 2 ? std::optional<Json>(Json{{"page", 1}}) : std::optional<Json>());
    }
    // Each chunk carries the vector made for its own text.
    const std::vector<SearchResult> hits = rag.search(toward(0.03), std::nullopt, 1);
    QCOMPARE(hits.front().chunk.chunk_index, std::int64_t{2});

    // The next document numbers its chunks from 0 again.
    rag.index_text_with_meta("r", "/docs/b.pdf", {TextSegment{.text = "Short."}}, embedder.function());
    QCOMPARE(rag.chunks().get_by_resource("r").front().chunk_index, std::int64_t{0});
    QCOMPARE(rag.chunks().count_by_resource("r"), std::int64_t{5});
}

void TestRAGService::indexing_stores_nothing_when_embedding_fails() {
    TempDatabase temp;
    RAGService rag(temp.db());
    RecordingEmbedder embedder;
    embedder.on_call = [&](const std::string&) {
        if (embedder.calls.size() == 2) throw std::runtime_error("the model failed");
    };
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, rag.index_text("r", "/docs/a.md", letters(3000), embedder.function()));
    QCOMPARE(rag.chunks().count_by_resource("r"), std::int64_t{0});

    // An overlap that would never advance is refused before any embedding.
    embedder.on_call = nullptr;
    embedder.calls.clear();
    QVERIFY_THROWS_EXCEPTION(ValueError, rag.index_text("r", "/docs/a.md", letters(3000), embedder.function(), 30, 18));
    QVERIFY(embedder.calls.empty());
}

void TestRAGService::indexing_blank_or_no_segments_stores_nothing() {
    TempDatabase temp;
    RAGService rag(temp.db());
    RecordingEmbedder embedder;
    QCOMPARE(rag.index_text_with_meta("r", "/f", {}, embedder.function()), std::int64_t{0});
    QCOMPARE(rag.index_text_with_meta("r", "/f", {TextSegment{.text = ""}, TextSegment{.text = " \n\t "}},
                                      embedder.function()),
             std::int64_t{0});
    QVERIFY(embedder.calls.empty());
    QCOMPARE(temp.value("SELECT COUNT(*) FROM document_chunks"), Value(0));
}

void TestRAGService::index_text_stores_one_segment_without_metadata() {
    TempDatabase temp;
    RAGService rag(temp.db());
    RecordingEmbedder embedder;
    rag.index_text("r", "/notes.txt", "Alpha beta gamma. Delta! Epsilon zeta eta theta iota.", embedder.function(), 30,
                   5);
    const std::vector<DocumentChunk> chunks = rag.chunks().get_by_resource("r");
    QCOMPARE(chunks.size(), std::size_t{3});
    QCOMPARE(chunks[1].text, std::string("mma. Delta! Epsilon zeta eta t"));
    for (const DocumentChunk& chunk : chunks) QCOMPARE(chunk.source_meta, std::optional<Json>());
    QCOMPARE(temp.value("SELECT COUNT(*) FROM document_chunks WHERE source_meta IS NULL"), Value(3));
}

void TestRAGService::search_attaches_resources_and_ranks_the_query_first() {
    TempDatabase temp;
    RAGService rag(temp.db());
    const Resource docs = rag.resources().create(folder_named("Docs"));
    const Resource gone = rag.resources().create(folder_named("Gone"));
    store_chunk(rag, docs.id, "near", toward(0.2));
    store_chunk(rag, gone.id, "orphan", toward(0.4));
    store_chunk(rag, docs.id, "copy of the query", toward(0.0));
    rag.resources().delete_(gone.id);

    const std::vector<SearchResult> results = rag.search(toward(0.0));
    QCOMPARE(results.size(), std::size_t{3});
    QCOMPARE(results[0].chunk.text, std::string("copy of the query"));
    QVERIFY(std::abs(results[0].similarity - 1.0) < 1e-6);
    QCOMPARE(results[0].resource, std::optional(docs));
    QCOMPARE(results[1].chunk.text, std::string("near"));
    QVERIFY(std::abs(results[1].similarity - std::cos(0.2)) < 1e-6);
    QCOMPARE(results[2].chunk.text, std::string("orphan"));
    QCOMPARE(results[2].resource, std::optional<Resource>());
    QVERIFY(results[2].chunk.embedding.empty());
}

void TestRAGService::filtered_search_ignores_nearer_chunks_of_other_resources() {
    TempDatabase temp;
    RAGService rag(temp.db());
    const Resource other_brain = rag.resources().create(folder_named("Other brain"));
    const Resource mine = rag.resources().create(folder_named("Mine"));
    for (int i = 0; i < 40; ++i) store_chunk(rag, other_brain.id, "theirs", toward(0.001 * i));
    for (int i = 0; i < 3; ++i) store_chunk(rag, mine.id, "mine " + std::to_string(i), toward(1.0 + 0.1 * i));

    const std::vector<SearchResult> results = rag.search(toward(0.0), std::vector<std::string>{mine.id}, 2);
    QCOMPARE(results.size(), std::size_t{2});
    QCOMPARE(results[0].chunk.text, std::string("mine 0"));
    QCOMPARE(results[1].chunk.text, std::string("mine 1"));
    QCOMPARE(results[0].resource, std::optional(mine));
    QCOMPARE(rag.search(toward(0.0), std::vector<std::string>{}, 2).front().chunk.text, std::string("theirs"));
}

void TestRAGService::context_stops_at_the_first_piece_that_does_not_fit() {
    TempDatabase temp;
    RAGService rag(temp.db());
    const Resource a = rag.resources().create(folder_named("A"));
    const Resource b = rag.resources().create(folder_named("Bé"));
    // Pieces: "[A]\nfirst\n" (10), "[Bé]\nsecond\n" (12), "[A]\n" + 30 x + "\n" (35), "[A]\nz\n" (6).
    store_chunk(rag, a.id, "first", toward(0.0));
    store_chunk(rag, b.id, "second", toward(0.1));
    store_chunk(rag, a.id, std::string(30, 'x'), toward(0.2));
    store_chunk(rag, a.id, "z", toward(0.3));
    const std::vector<std::string> all{a.id, b.id};

    QCOMPARE(rag.get_context(toward(0.0), all),
             std::string("[A]\nfirst\n\n---\n[Bé]\nsecond\n\n---\n[A]\n") + std::string(30, 'x') + "\n\n---\n[A]\nz\n");
    // 22 fit exactly; the long third piece does not, and the short fourth is left out too.
    QCOMPARE(rag.get_context(toward(0.0), all, 22), std::string("[A]\nfirst\n\n---\n[Bé]\nsecond\n"));
    QCOMPARE(rag.get_context(toward(0.0), all, 50), std::string("[A]\nfirst\n\n---\n[Bé]\nsecond\n"));
    QCOMPARE(rag.get_context(toward(0.0), all, 9), std::string());
    QCOMPARE(rag.get_context(toward(0.0), {b.id}), std::string("[Bé]\nsecond\n"));
}

void TestRAGService::context_skips_hits_whose_resource_is_gone() {
    TempDatabase temp;
    RAGService rag(temp.db());
    const Resource kept = rag.resources().create(folder_named("Kept"));
    store_chunk(rag, "deleted-resource", "orphan", toward(0.0));
    store_chunk(rag, kept.id, "kept", toward(0.1));
    QCOMPARE(rag.get_context(toward(0.0), {}), std::string("[Kept]\nkept\n"));
}

void TestRAGService::delete_resource_removes_chunks_and_row_but_keeps_links() {
    TempDatabase temp;
    RAGService rag(temp.db());
    const Resource docs = rag.resources().create(folder_named("Docs"));
    rag.resources().link_to_brain(docs.id, "brain");
    RecordingEmbedder embedder;
    rag.index_text(docs.id, "/a.md", letters(1500), embedder.function());
    rag.index_text("other", "/b.md", "Other text.", embedder.function());

    rag.delete_resource(docs.id);
    QCOMPARE(rag.resources().get(docs.id), std::optional<Resource>());
    QCOMPARE(rag.chunks().count_by_resource(docs.id), std::int64_t{0});
    QCOMPARE(rag.chunks().count_by_resource("other"), std::int64_t{1});
    QCOMPARE(temp.value("SELECT COUNT(*) FROM brain_resources"), Value(1));

    // A resource whose row is already gone still loses its chunks.
    rag.delete_resource("other");
    QCOMPARE(rag.chunks().count_by_resource("other"), std::int64_t{0});
}

QTEST_GUILESS_MAIN(TestRAGService)
#include "test_rag_service.moc"
