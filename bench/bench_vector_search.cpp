// vector_top_k is exact: it scans a contiguous in-memory copy of the stored
// vectors. Its limit is a plain in-memory scan of the same vectors with the
// same distance loop, measured in the same run at 10k and 100k chunks of 768
// floats; the search should stay within 2x of it. Also measured: the search
// statement of the chunk store as the repository runs it (query as JSON
// text, joined to the chunks, distances recomputed), the first search after
// opening (which loads the copy), and how long a single-row insert on the
// main thread waits while question threads search.
#include "core/json.h"
#include "services/database/database.h"
#include "services/database/vector_math.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using quillora::database::Blob;
using quillora::database::Database;
using quillora::database::Operation;
using quillora::database::Value;
namespace vectors = quillora::database::vectors;

constexpr std::size_t WIDTH = Database::EMBEDDING_DIMENSION;
constexpr int LIMIT = 10;

const char* const INSERT =
    "INSERT INTO document_chunks (id, resource_id, filepath, chunk_index, start_char, end_char, text, embedding, "
    "source_meta, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, vector32(?), ?, ?)";
const char* const SEARCH =
    "SELECT dc.id, dc.resource_id, dc.filepath, dc.chunk_index, dc.start_char, dc.end_char, dc.text, "
    "dc.source_meta, dc.created_at, vector_distance_cos(dc.embedding, vector32(?)) as distance "
    "FROM vector_top_k('idx_chunks_embedding', vector32(?), ?) as vtk "
    "JOIN document_chunks dc ON dc.rowid = vtk.id ORDER BY distance ASC";
const char* const TOP_K = "SELECT id FROM vector_top_k('idx_chunks_embedding', vector32(?), ?)";

std::vector<float> random_vector(std::mt19937& random) {
    std::normal_distribution<float> normal;
    std::vector<float> values(WIDTH);
    for (float& value : values) value = normal(random);
    return values;
}

Blob blob_of(const float* values) {
    Blob blob;
    blob.bytes.resize(WIDTH * sizeof(float));
    std::memcpy(blob.bytes.data(), values, blob.bytes.size());
    return blob;
}

std::string text_of(const std::vector<float>& values) {
    quillora::Json list = quillora::Json::array();
    for (const float value : values) list.push_back(static_cast<double>(value));
    return quillora::json::dumps(list);
}

// One database file of `count` chunks, and the same vectors in memory.
struct Corpus {
    fs::path folder;
    std::unique_ptr<Database> db;
    std::vector<float> vectors;
    std::vector<float> squared_norms;
    std::vector<float> query;

    explicit Corpus(std::size_t count) {
        folder = fs::temp_directory_path() / ("quillora-bench-" + std::to_string(::getpid()) + "-" + std::to_string(count));
        fs::create_directories(folder);
        db = std::make_unique<Database>((folder / "quillora.db").string());
        db->initialize_schema();
        std::mt19937 random(42);
        vectors.reserve(count * WIDTH);
        for (std::size_t i = 0; i < count; ++i) {
            const std::vector<float> values = random_vector(random);
            vectors.insert(vectors.end(), values.begin(), values.end());
            squared_norms.push_back(vectors::dot(values.data(), values.data(), WIDTH));
        }
        db->conn().run([&](Operation& op) {
            for (std::size_t i = 0; i < count; ++i) {
                op.execute(INSERT, {"chunk-" + std::to_string(i), "r" + std::to_string(i % 20), "/docs/file.md",
                                    static_cast<std::int64_t>(i), 0, 1000, "text", blob_of(&vectors[i * WIDTH]),
                                    nullptr, "2024-01-01T00:00:00"});
            }
        });
        query = random_vector(random);
        search();  // loads the in-memory copy
    }

    ~Corpus() {
        db.reset();
        std::error_code error;
        fs::remove_all(folder, error);
    }

    std::size_t search() {
        const std::string text = text_of(query);
        return db->conn().run([&](Operation& op) { return op.execute(SEARCH, {text, text, LIMIT}).fetch_all().size(); });
    }
};

// One corpus in memory at a time; the benchmarks of one size run together.
Corpus& corpus(std::size_t count) {
    static std::unique_ptr<Corpus> current;
    static std::size_t current_count = 0;
    if (!current || current_count != count) {
        current.reset();
        current = std::make_unique<Corpus>(count);
        current_count = count;
    }
    return *current;
}

std::map<std::size_t, double> plain_scan_seconds;

void report_against_plain_scan(benchmark::State& state, std::size_t count, double seconds) {
    const auto found = plain_scan_seconds.find(count);
    if (found != plain_scan_seconds.end() && state.iterations() > 0) {
        state.counters["x_plain_scan"] = seconds / static_cast<double>(state.iterations()) / found->second;
    }
}

// The k nearest of the in-memory vectors with the same distance loop: the
// limit for an exact search.
void BM_baseline_plain_scan(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    Corpus& data = corpus(count);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        vectors::NearestRows best(LIMIT);
        const float query_norm = vectors::dot(data.query.data(), data.query.data(), WIDTH);
        for (std::size_t i = 0; i < count; ++i) {
            const auto distance = vectors::cosine_distance(
                vectors::dot(data.query.data(), &data.vectors[i * WIDTH], WIDTH), query_norm, data.squared_norms[i]);
            if (distance) best.offer(*distance, static_cast<std::int64_t>(i));
        }
        benchmark::DoNotOptimize(best.take_ids());
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (state.iterations() > 0) plain_scan_seconds[count] = seconds / static_cast<double>(state.iterations());
}

// The same scan written plainly: three sums per row, no stored norms.
void BM_baseline_naive_scan(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    Corpus& data = corpus(count);
    std::vector<std::pair<double, std::size_t>> all(count);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (std::size_t i = 0; i < count; ++i) {
            const float* row = &data.vectors[i * WIDTH];
            double dot = 0, a = 0, b = 0;
            for (std::size_t j = 0; j < WIDTH; ++j) {
                dot += data.query[j] * row[j];
                a += data.query[j] * data.query[j];
                b += row[j] * row[j];
            }
            all[i] = {1.0 - dot / std::sqrt(a * b), i};
        }
        std::partial_sort(all.begin(), all.begin() + LIMIT, all.end());
        benchmark::DoNotOptimize(all.data());
    }
    report_against_plain_scan(state, count,
                              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

void BM_vector_top_k(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    Corpus& data = corpus(count);
    const Blob query = blob_of(data.query.data());
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const auto rows = data.db->conn().run([&](Operation& op) { return op.execute(TOP_K, {query, LIMIT}).fetch_all(); });
        if (rows.size() != LIMIT) state.SkipWithError("wrong number of hits");
    }
    report_against_plain_scan(state, count,
                              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

void BM_chunk_search_statement(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    Corpus& data = corpus(count);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (data.search() != LIMIT) state.SkipWithError("wrong number of hits");
    }
    report_against_plain_scan(state, count,
                              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

// Opening the file again and searching once: the copy is loaded from the table.
void BM_first_search_after_opening(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    Corpus& data = corpus(count);
    const std::string path = data.db->db_path();
    for (auto _ : state) {
        Database reopened(path);
        const std::string text = text_of(data.query);
        const auto start = std::chrono::steady_clock::now();
        reopened.conn().run([&](Operation& op) { op.execute(SEARCH, {text, text, LIMIT}); });
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}

// One insert operation (its commit included) of a chunk, as the main thread
// would run it, with `searchers` question threads searching without pause.
void insert_with_searchers(benchmark::State& state, int searchers) {
    const auto count = static_cast<std::size_t>(state.range(0));
    Corpus& data = corpus(count);
    std::atomic<bool> running = true;
    std::vector<std::thread> threads;
    for (int i = 0; i < searchers; ++i) {
        threads.emplace_back([&] {
            while (running) data.search();
        });
    }
    std::mt19937 random(5);
    const std::string text = text_of(random_vector(random));
    double longest = 0;
    int inserted = 0;
    for (auto _ : state) {
        const std::string id = "inserted-" + std::to_string(searchers) + "-" + std::to_string(inserted++);
        const auto start = std::chrono::steady_clock::now();
        data.db->conn().run([&](Operation& op) {
            op.execute(INSERT, {id, "new", "/docs/new.md", 0, 0, 10, "text", text, nullptr, "2024-01-01T00:00:00"});
        });
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        longest = std::max(longest, seconds);
        state.SetIterationTime(seconds);
    }
    running = false;
    for (auto& thread : threads) thread.join();
    data.db->conn().run([](Operation& op) { op.execute("DELETE FROM document_chunks WHERE resource_id = 'new'"); });
    state.counters["longest_ms"] = longest * 1000.0;
}

void BM_baseline_insert_alone(benchmark::State& state) { insert_with_searchers(state, 0); }
void BM_insert_while_one_thread_searches(benchmark::State& state) { insert_with_searchers(state, 1); }
void BM_insert_while_three_threads_search(benchmark::State& state) { insert_with_searchers(state, 3); }

}  // namespace

#define QUILLORA_SIZES Arg(10000)->Arg(100000)

BENCHMARK(BM_baseline_plain_scan)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_baseline_naive_scan)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_vector_top_k)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_chunk_search_statement)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_first_search_after_opening)->Arg(10000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_baseline_insert_alone)->Arg(10000)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_insert_while_one_thread_searches)->Arg(10000)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_insert_while_three_threads_search)->Arg(10000)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_baseline_plain_scan)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_baseline_naive_scan)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_vector_top_k)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_chunk_search_statement)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_first_search_after_opening)->Arg(100000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_baseline_insert_alone)->Arg(100000)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_insert_while_one_thread_searches)->Arg(100000)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_insert_while_three_threads_search)->Arg(100000)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
