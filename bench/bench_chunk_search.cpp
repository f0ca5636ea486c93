// The chunk store's search as the question pipeline runs it (limit 30).
// Without a list of resources it ranks every chunk of the in-memory form of
// the vectors; with a list, only the listed resources' chunks, which that
// form groups by resource. Baseline, measured in the same run: the
// unfiltered search over the same corpus. Figures: a list naming every
// resource and a list naming one resource of twenty; neither should cost
// more than the unfiltered search.
#include "services/database/database.h"
#include "services/database/document_chunk_repository.h"

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>

namespace {

namespace fs = std::filesystem;
using quillora::database::Blob;
using quillora::database::Database;
using quillora::database::DocumentChunkRepository;
using quillora::database::Operation;

constexpr std::size_t WIDTH = Database::EMBEDDING_DIMENSION;
constexpr int RESOURCES = 20;
// The file-search tool's limit.
constexpr std::int64_t LIMIT = 30;

const char* const INSERT =
    "INSERT INTO document_chunks (id, resource_id, filepath, chunk_index, start_char, end_char, text, embedding, "
    "source_meta, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

std::vector<float> random_vector(std::mt19937& random) {
    std::normal_distribution<float> normal;
    std::vector<float> values(WIDTH);
    for (float& value : values) value = normal(random);
    return values;
}

struct Corpus {
    fs::path folder;
    std::unique_ptr<Database> db;
    std::vector<float> query;
    std::vector<std::string> all_resources;

    explicit Corpus(std::size_t count) {
        folder = fs::temp_directory_path() /
                 ("quillora-chunk-bench-" + std::to_string(::getpid()) + "-" + std::to_string(count));
        fs::create_directories(folder);
        db = std::make_unique<Database>((folder / "quillora.db").string());
        db->initialize_schema();
        std::mt19937 random(7);
        db->conn().run([&](Operation& op) {
            for (std::size_t i = 0; i < count; ++i) {
                const std::vector<float> values = random_vector(random);
                Blob blob;
                blob.bytes.resize(WIDTH * sizeof(float));
                std::memcpy(blob.bytes.data(), values.data(), blob.bytes.size());
                op.execute(INSERT,
                           {"chunk-" + std::to_string(i), "r" + std::to_string(i % RESOURCES), "/docs/file.md",
                            static_cast<std::int64_t>(i), 0, 1000, "text", blob, nullptr, "2024-01-01T00:00:00"});
            }
        });
        for (int r = 0; r < RESOURCES; ++r) all_resources.push_back("r" + std::to_string(r));
        query = random_vector(random);
        DocumentChunkRepository(*db).search(query, LIMIT);  // loads the index's in-memory form
    }

    ~Corpus() {
        db.reset();
        std::error_code error;
        fs::remove_all(folder, error);
    }
};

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

std::map<std::size_t, double> unfiltered_seconds;

template <class Search>
double timed(benchmark::State& state, Search search) {
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (search().size() != static_cast<std::size_t>(LIMIT)) state.SkipWithError("wrong number of hits");
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return state.iterations() > 0 ? seconds / static_cast<double>(state.iterations()) : 0.0;
}

void report_against_unfiltered(benchmark::State& state, std::size_t count, double seconds) {
    const auto found = unfiltered_seconds.find(count);
    if (found != unfiltered_seconds.end()) state.counters["x_unfiltered"] = seconds / found->second;
}

void BM_baseline_unfiltered_search(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    Corpus& data = corpus(count);
    DocumentChunkRepository chunks(*data.db);
    unfiltered_seconds[count] = timed(state, [&] { return chunks.search(data.query, LIMIT); });
}

void BM_filtered_search_every_resource(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    Corpus& data = corpus(count);
    DocumentChunkRepository chunks(*data.db);
    report_against_unfiltered(state, count,
                              timed(state, [&] { return chunks.search(data.query, LIMIT, data.all_resources); }));
}

void BM_filtered_search_one_resource_of_twenty(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    Corpus& data = corpus(count);
    DocumentChunkRepository chunks(*data.db);
    const std::vector<std::string> one{"r3"};
    report_against_unfiltered(state, count, timed(state, [&] { return chunks.search(data.query, LIMIT, one); }));
}

}  // namespace

BENCHMARK(BM_baseline_unfiltered_search)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_filtered_search_every_resource)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_filtered_search_one_resource_of_twenty)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_baseline_unfiltered_search)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_filtered_search_every_resource)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_filtered_search_one_resource_of_twenty)->Arg(100000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
