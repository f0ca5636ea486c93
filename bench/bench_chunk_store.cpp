// The database's share of indexing: one document's chunks (a batch of 64
// chunks of 1000 characters with their 768-float embeddings) stored through
// the chunk store's create_many as one operation with one commit. Baseline,
// measured in the same run: the bare engine inserting the same rows into a
// table of the same columns and constraints in a file of its own, with the
// vectors bound as blobs, one transaction per batch. The baseline table has
// no vector index (its expression is one of our connection's functions) and
// the chunk store's copy of the vectors is loaded, as it is once a question
// has been asked.
#include "core/json.h"
#include "core/time.h"
#include "models/records.h"
#include "services/database/database.h"
#include "services/database/document_chunk_repository.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <unistd.h>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>

namespace {

namespace fs = std::filesystem;
using quillora::DocumentChunk;
using quillora::Json;
using quillora::database::Database;
using quillora::database::DocumentChunkRepository;

constexpr std::size_t WIDTH = Database::EMBEDDING_DIMENSION;
constexpr std::size_t CHUNKS_PER_BATCH = 64;
constexpr std::size_t TEXT_LENGTH = 1000;

const char* const TABLE =
    "CREATE TABLE document_chunks (id TEXT PRIMARY KEY NOT NULL, resource_id TEXT, filepath TEXT, "
    "chunk_index INTEGER, start_char INTEGER, end_char INTEGER, text TEXT, "
    "embedding F32_BLOB(768) CONSTRAINT embedding_width CHECK (embedding IS NULL OR "
    "(typeof(embedding) = 'blob' AND length(embedding) = 3072)), source_meta TEXT, created_at TEXT)";
const char* const RESOURCE_INDEX = "CREATE INDEX idx_chunks_resource ON document_chunks (resource_id, chunk_index)";
const char* const BARE_INSERT =
    "INSERT INTO document_chunks (id, resource_id, filepath, chunk_index, start_char, end_char, text, embedding, "
    "source_meta, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

fs::path bench_folder(const std::string& name) {
    fs::path folder = fs::temp_directory_path() / ("quillora-store-bench-" + std::to_string(::getpid()) + "-" + name);
    fs::create_directories(folder);
    return folder;
}

// One document's chunks; `batch` makes their ids new.
std::vector<DocumentChunk> document_chunks(std::mt19937& random, std::size_t batch) {
    std::normal_distribution<float> normal;
    std::uniform_int_distribution<int> letter('a', 'z');
    std::vector<DocumentChunk> chunks;
    for (std::size_t i = 0; i < CHUNKS_PER_BATCH; ++i) {
        DocumentChunk chunk;
        chunk.id = "chunk-" + std::to_string(batch) + "-" + std::to_string(i) + "-0000-0000-000000000000";
        chunk.resource_id = "5f0c8a4e-2b7d-4c1e-9a3f-" + std::to_string(100000000000 + batch % 20);
        chunk.filepath = "/home/user/Documents/reports/quarterly-" + std::to_string(batch) + ".md";
        chunk.chunk_index = static_cast<std::int64_t>(i);
        chunk.start_char = static_cast<std::int64_t>(i * 800);
        chunk.end_char = chunk.start_char + static_cast<std::int64_t>(TEXT_LENGTH);
        chunk.text.resize(TEXT_LENGTH);
        for (char& c : chunk.text) c = static_cast<char>(letter(random));
        chunk.embedding.resize(WIDTH);
        for (float& value : chunk.embedding) value = normal(random);
        chunk.source_meta = Json{{"page", static_cast<int>(i / 4 + 1)}};
        chunks.push_back(std::move(chunk));
    }
    return chunks;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double bare_seconds_per_batch = 0;

// The same rows through a prepared statement, every value bound in place.
void BM_baseline_bare_insert(benchmark::State& state) {
    const fs::path folder = bench_folder("bare");
    sqlite3* db = nullptr;
    sqlite3_open_v2((folder / "bare.db").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    sqlite3_exec(db, TABLE, nullptr, nullptr, nullptr);
    sqlite3_exec(db, RESOURCE_INDEX, nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, BARE_INSERT, -1, &insert, nullptr);
    std::mt19937 random(3);
    std::size_t batch = 0;
    double total = 0;
    for (auto _ : state) {
        const std::vector<DocumentChunk> chunks = document_chunks(random, batch++);
        std::vector<std::string> metas;
        std::vector<std::string> times;
        for (const DocumentChunk& chunk : chunks) {
            metas.push_back(quillora::json::dumps(*chunk.source_meta));
            times.push_back(quillora::dt_to_str(chunk.created_at));
        }
        const auto start = std::chrono::steady_clock::now();
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            const DocumentChunk& chunk = chunks[i];
            sqlite3_bind_text(insert, 1, chunk.id.data(), static_cast<int>(chunk.id.size()), SQLITE_STATIC);
            sqlite3_bind_text(insert, 2, chunk.resource_id.data(), static_cast<int>(chunk.resource_id.size()),
                              SQLITE_STATIC);
            sqlite3_bind_text(insert, 3, chunk.filepath.data(), static_cast<int>(chunk.filepath.size()), SQLITE_STATIC);
            sqlite3_bind_int64(insert, 4, chunk.chunk_index);
            sqlite3_bind_int64(insert, 5, chunk.start_char);
            sqlite3_bind_int64(insert, 6, chunk.end_char);
            sqlite3_bind_text(insert, 7, chunk.text.data(), static_cast<int>(chunk.text.size()), SQLITE_STATIC);
            sqlite3_bind_blob(insert, 8, chunk.embedding.data(), static_cast<int>(WIDTH * sizeof(float)),
                              SQLITE_STATIC);
            sqlite3_bind_text(insert, 9, metas[i].data(), static_cast<int>(metas[i].size()), SQLITE_STATIC);
            sqlite3_bind_text(insert, 10, times[i].data(), static_cast<int>(times[i].size()), SQLITE_STATIC);
            if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
            sqlite3_reset(insert);
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        const double seconds = seconds_since(start);
        state.SetIterationTime(seconds);
        total += seconds;
    }
    sqlite3_finalize(insert);
    sqlite3_close(db);
    fs::remove_all(folder);
    bare_seconds_per_batch = total / static_cast<double>(state.iterations());
    state.counters["us_per_chunk"] = bare_seconds_per_batch / CHUNKS_PER_BATCH * 1e6;
}

void BM_create_many(benchmark::State& state) {
    const fs::path folder = bench_folder("store");
    {
        Database db((folder / "quillora.db").string());
        db.initialize_schema();
        DocumentChunkRepository chunks(db);
        std::mt19937 random(3);
        std::size_t batch = 0;
        chunks.create_many(document_chunks(random, 1000000));
        chunks.search(std::vector<float>(WIDTH, 1.0f));  // loads the copy of the vectors
        double total = 0;
        for (auto _ : state) {
            const std::vector<DocumentChunk> batch_chunks = document_chunks(random, batch++);
            const auto start = std::chrono::steady_clock::now();
            chunks.create_many(batch_chunks);
            const double seconds = seconds_since(start);
            state.SetIterationTime(seconds);
            total += seconds;
        }
        const double per_batch = total / static_cast<double>(state.iterations());
        state.counters["us_per_chunk"] = per_batch / CHUNKS_PER_BATCH * 1e6;
        if (bare_seconds_per_batch > 0) state.counters["x_bare_insert"] = per_batch / bare_seconds_per_batch;
    }
    fs::remove_all(folder);
}

}  // namespace

BENCHMARK(BM_baseline_bare_insert)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_create_many)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
