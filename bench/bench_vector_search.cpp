// vector_top_k is exact: it scans an in-memory copy of the stored vectors.
// Its limit is a plain in-memory scan of the same vectors with the same
// distance loop, measured in the same run at 10k and 100k chunks of 768
// floats; the search should stay within 2x of it. Also measured, each beside
// its own baseline:
// - the chunk store's search (the repository) and the chunk search statement
//   with the query as a blob, against the plain scan;
// - the first search after opening the file, which loads the copy, against
//   reading the same rows into arrays sized from the row count with the bare
//   engine; and how much the process's peak memory grows while loading,
//   against the size of the vectors themselves;
// - how long a single-row insert on the main thread takes while question
//   threads search without pause, against the insert alone (mean, 99th
//   percentile and longest).
#include "memory_use.h"

#include "services/database/database.h"
#include "services/database/document_chunk_repository.h"
#include "services/database/vector_math.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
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
using quillora::database::DocumentChunkRepository;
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
        // Loads the in-memory copy as the chunk store's searches use it.
        DocumentChunkRepository(*db).search(query, LIMIT);
    }

    ~Corpus() {
        db.reset();
        std::error_code error;
        fs::remove_all(folder, error);
    }

    std::size_t search() {
        const Blob blob = blob_of(query.data());
        return db->conn().run(
            [&](Operation& op) { return op.execute(SEARCH, {blob, blob, LIMIT}).fetch_all().size(); });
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

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Baseline seconds per iteration by benchmark family and corpus size.
std::map<std::pair<std::string, std::size_t>, double> baselines;

void set_baseline(const std::string& family, std::size_t count, double seconds) {
    baselines[{family, count}] = seconds;
}

void report_against(benchmark::State& state, const std::string& family, std::size_t count, double seconds,
                    const std::string& counter) {
    const auto found = baselines.find({family, count});
    if (found != baselines.end() && found->second > 0) state.counters[counter] = seconds / found->second;
}

template <class Body>
double seconds_per_iteration(benchmark::State& state, Body body) {
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) body();
    return state.iterations() > 0 ? seconds_since(start) / static_cast<double>(state.iterations()) : 0.0;
}

// ------------------------------------------------ scans

// The k nearest of the in-memory vectors with the same distance loop: the
// limit for an exact search.
void BM_baseline_plain_scan(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    Corpus& data = corpus(count);
    set_baseline("scan", count, seconds_per_iteration(state, [&] {
        vectors::NearestRows best(LIMIT);
        const float query_norm = vectors::dot(data.query.data(), data.query.data(), WIDTH);
        for (std::size_t i = 0; i < count; ++i) {
            const auto distance = vectors::cosine_distance(
                vectors::dot(data.query.data(), &data.vectors[i * WIDTH], WIDTH), query_norm, data.squared_norms[i]);
            if (distance) best.offer(*distance, static_cast<std::int64_t>(i));
        }
        benchmark::DoNotOptimize(best.take_ids());
    }));
}

// The same scan written plainly: three sums per row, no stored norms.
void BM_baseline_naive_scan(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    Corpus& data = corpus(count);
    std::vector<std::pair<double, std::size_t>> all(count);
    report_against(state, "scan", count, seconds_per_iteration(state, [&] {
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
    }), "x_plain_scan");
}

void BM_vector_top_k(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    Corpus& data = corpus(count);
    const Blob query = blob_of(data.query.data());
    report_against(state, "scan", count, seconds_per_iteration(state, [&] {
        const auto rows = data.db->conn().run([&](Operation& op) { return op.execute(TOP_K, {query, LIMIT}).fetch_all(); });
        if (rows.size() != LIMIT) state.SkipWithError("wrong number of hits");
    }), "x_plain_scan");
}

void BM_chunk_search_statement(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    Corpus& data = corpus(count);
    report_against(state, "scan", count, seconds_per_iteration(state, [&] {
        if (data.search() != LIMIT) state.SkipWithError("wrong number of hits");
    }), "x_plain_scan");
}

void BM_repository_search(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    Corpus& data = corpus(count);
    DocumentChunkRepository chunks(*data.db);
    report_against(state, "scan", count, seconds_per_iteration(state, [&] {
        if (chunks.search(data.query, LIMIT).size() != LIMIT) state.SkipWithError("wrong number of hits");
    }), "x_plain_scan");
}

// ------------------------------------------------ the first search after opening

// Peak memory growth of the last iteration over the level before it, in
// bytes; the largest over the iterations is reported.
void report_memory(benchmark::State& state, std::size_t count, std::size_t peak_growth) {
    const double vector_bytes = static_cast<double>(count * WIDTH * sizeof(float));
    state.counters["peak_growth_MiB"] = static_cast<double>(peak_growth) / (1024.0 * 1024.0);
    state.counters["x_vector_bytes"] = static_cast<double>(peak_growth) / vector_bytes;
}

// Runs `open_and_read(path)` on the corpus's file once per iteration and
// reports its peak memory growth; returns the seconds per iteration. What it
// returns stays alive until its memory has been measured.
template <class OpenAndRead>
double time_opening(benchmark::State& state, std::size_t count, OpenAndRead open_and_read) {
    const std::string path = corpus(count).db->db_path();
    double total = 0;
    std::size_t peak_growth = 0;
    for (auto _ : state) {
        const quillora::bench::PeakMemory memory;
        const auto start = std::chrono::steady_clock::now();
        const auto kept = open_and_read(path);
        const double seconds = seconds_since(start);
        peak_growth = std::max(peak_growth, memory.growth());
        state.SetIterationTime(seconds);
        total += seconds;
    }
    report_memory(state, count, peak_growth);
    return total / static_cast<double>(state.iterations());
}

// The rows as the bare engine reads them into arrays sized from the row
// count, and its connection, closed once measured as the chunk store's is.
struct SizedArrays {
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db{nullptr, sqlite3_close};
    std::unique_ptr<float[]> vectors;
    std::unique_ptr<std::int64_t[]> rowids;
    std::size_t rows = 0;
};

// The bare engine reads every row's rowid and vector into arrays sized from
// the row count: what loading the copy cannot do faster.
void BM_baseline_read_rows_into_sized_arrays(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    set_baseline("first search", count, time_opening(state, count, [&](const std::string& path) {
        SizedArrays arrays;
        sqlite3* db = nullptr;
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        arrays.db.reset(db);
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, "SELECT count(*) FROM document_chunks", -1, &statement, nullptr);
        sqlite3_step(statement);
        const auto rows = static_cast<std::size_t>(sqlite3_column_int64(statement, 0));
        sqlite3_finalize(statement);
        arrays.vectors = std::make_unique_for_overwrite<float[]>(rows * WIDTH);
        arrays.rowids = std::make_unique_for_overwrite<std::int64_t[]>(rows);
        sqlite3_prepare_v2(db, "SELECT rowid, embedding FROM document_chunks", -1, &statement, nullptr);
        while (sqlite3_step(statement) == SQLITE_ROW && arrays.rows < rows) {
            arrays.rowids[arrays.rows] = sqlite3_column_int64(statement, 0);
            std::memcpy(&arrays.vectors[arrays.rows * WIDTH], sqlite3_column_blob(statement, 1),
                        static_cast<std::size_t>(sqlite3_column_bytes(statement, 1)));
            ++arrays.rows;
        }
        sqlite3_finalize(statement);
        if (arrays.rows != count) state.SkipWithError("wrong number of rows");
        return arrays;
    }));
}

// Opening the file again and searching once through the chunk store: the
// copy is loaded from the table.
void BM_first_search_after_opening(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const std::vector<float> query = corpus(count).query;
    const double seconds = time_opening(state, count, [&](const std::string& path) {
        auto reopened = std::make_unique<Database>(path);
        if (DocumentChunkRepository(*reopened).search(query, LIMIT).size() != LIMIT) {
            state.SkipWithError("wrong number of hits");
        }
        return reopened;
    });
    report_against(state, "first search", count, seconds, "x_read_rows");
}

// ------------------------------------------------ a write while questions search

// One insert operation (its commit included) of a chunk, as the main thread
// would run it, with `searchers` question threads searching through the
// chunk store without pause.
void insert_with_searchers(benchmark::State& state, int searchers) {
    const auto count = static_cast<std::size_t>(state.range(0));
    Corpus& data = corpus(count);
    std::atomic<bool> running = true;
    std::vector<std::thread> threads;
    for (int i = 0; i < searchers; ++i) {
        threads.emplace_back([&] {
            DocumentChunkRepository chunks(*data.db);
            while (running) chunks.search(data.query, LIMIT);
        });
    }
    std::mt19937 random(5);
    const std::vector<float> vector = random_vector(random);
    const Blob blob = blob_of(vector.data());
    std::vector<double> samples;
    for (auto _ : state) {
        const std::string id = "inserted-" + std::to_string(searchers) + "-" + std::to_string(samples.size());
        const auto start = std::chrono::steady_clock::now();
        data.db->conn().run([&](Operation& op) {
            op.execute(INSERT, {id, "new", "/docs/new.md", 0, 0, 10, "text", blob, nullptr, "2024-01-01T00:00:00"});
        });
        const double seconds = seconds_since(start);
        samples.push_back(seconds);
        state.SetIterationTime(seconds);
        // Inserts come a few milliseconds apart, as transcript lines do.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    running = false;
    for (auto& thread : threads) thread.join();
    data.db->conn().run([](Operation& op) { op.execute("DELETE FROM document_chunks WHERE resource_id = 'new'"); });
    std::sort(samples.begin(), samples.end());
    const auto p99 = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(samples.size()))) - 1;
    state.counters["p99_ms"] = samples[p99] * 1000.0;
    state.counters["longest_ms"] = samples.back() * 1000.0;
}

void BM_baseline_insert_alone(benchmark::State& state) { insert_with_searchers(state, 0); }
void BM_insert_while_one_thread_searches(benchmark::State& state) { insert_with_searchers(state, 1); }
void BM_insert_while_three_threads_search(benchmark::State& state) { insert_with_searchers(state, 3); }

// The benchmarks of one corpus size run together, so that each corpus is
// built once.
void register_benchmarks(std::int64_t size) {
    using Function = void (*)(benchmark::State&);
    const auto add = [size](const char* name, Function function) {
        return benchmark::RegisterBenchmark(name, function)->Arg(size)->Unit(benchmark::kMillisecond);
    };
    const auto add_timed = [&](const char* name, Function function, int iterations) {
        add(name, function)->UseManualTime()->Iterations(iterations);
    };
    add("BM_baseline_plain_scan", BM_baseline_plain_scan);
    add("BM_baseline_naive_scan", BM_baseline_naive_scan);
    add("BM_vector_top_k", BM_vector_top_k);
    add("BM_chunk_search_statement", BM_chunk_search_statement);
    add("BM_repository_search", BM_repository_search);
    add_timed("BM_baseline_read_rows_into_sized_arrays", BM_baseline_read_rows_into_sized_arrays, 5);
    add_timed("BM_first_search_after_opening", BM_first_search_after_opening, 5);
    add_timed("BM_baseline_insert_alone", BM_baseline_insert_alone, 300);
    add_timed("BM_insert_while_one_thread_searches", BM_insert_while_one_thread_searches, 300);
    add_timed("BM_insert_while_three_threads_search", BM_insert_while_three_threads_search, 300);
}

}  // namespace

int main(int argc, char** argv) {
    register_benchmarks(10000);
    register_benchmarks(100000);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
