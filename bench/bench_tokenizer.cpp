// Our tokenizer.json reader against the Hugging Face library (its Node
// binding, timed inside a node subprocess in the same run): loading the
// Gemma 3 definition (from the definition, and from the compact form the
// program keeps beside the model folder, checked against the definition),
// and encoding about 1 MB of mixed text in pieces of
// about 1000 bytes with the embedder's padding and truncation. The counter
// "x_reference" is our time over the library's (below 1 means we are faster).
// BM_resident_gemma3 is the resident memory a loaded tokenizer adds to a
// fresh process (a child of the benchmark): resident_mb as the program holds
// it, kept_mb once the allocator gave back what the load freed.
#include "services/embeddings/tokenizer/tokenizer.h"
#include "support/reference_tokenizer.h"
#include "support/tokenizer_corpus.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

namespace testing = quillora::testing;
using quillora::tokenizer::Tokenizer;

constexpr std::size_t corpus_bytes = 1 << 20;
constexpr std::size_t piece_bytes = 1000;

const std::vector<std::string>& corpus() {
    static const std::vector<std::string> pieces = testing::mixed_text_pieces(corpus_bytes, piece_bytes);
    return pieces;
}

const quillora::Json embedder_padding = {{"padId", 0}, {"padToken", "<pad>"}};
const quillora::Json embedder_truncation = {{"maxLength", 2048}};

void use_embedder_settings(Tokenizer& tokenizer) {
    tokenizer.enable_padding({.pad_id = 0, .pad_token = "<pad>"});
    tokenizer.enable_truncation({.max_length = 2048});
}

// The library's figures, measured once per run in one node process.
const testing::ReferenceResult& reference() {
    static const testing::ReferenceResult result =
        testing::encode_with_reference({.definition = testing::gemma3_definition(),
                                        .texts = corpus(),
                                        .padding = embedder_padding,
                                        .truncation = embedder_truncation,
                                        .timing_only = true});
    return result;
}

void BM_reference_load_gemma3(benchmark::State& state) {
    for (auto _ : state) state.SetIterationTime(reference().load_ms / 1000.0);
}

void BM_load_gemma3(benchmark::State& state) {
    double total_ms = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        Tokenizer tokenizer = Tokenizer::from_file(testing::gemma3_definition());
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        benchmark::DoNotOptimize(tokenizer);
        state.SetIterationTime(elapsed.count());
        total_ms += elapsed.count() * 1000.0;
    }
    state.counters["x_reference"] = (total_ms / static_cast<double>(state.iterations())) / reference().load_ms;
}

// The compact form in a folder of this run, made by a first load.
std::filesystem::path compact_form() {
    static QTemporaryDir folder;
    static const std::filesystem::path path = [] {
        const std::filesystem::path made = std::filesystem::path(folder.path().toStdString()) / "tokenizer.compact";
        Tokenizer::from_file(testing::gemma3_definition(), made);
        return made;
    }();
    return path;
}

void BM_load_gemma3_compact(benchmark::State& state) {
    const std::filesystem::path form = compact_form();
    double total_ms = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        Tokenizer tokenizer = Tokenizer::from_file(testing::gemma3_definition(), form);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        benchmark::DoNotOptimize(tokenizer);
        state.SetIterationTime(elapsed.count());
        total_ms += elapsed.count() * 1000.0;
    }
    state.counters["x_reference"] = (total_ms / static_cast<double>(state.iterations())) / reference().load_ms;
}

void BM_reference_encode_1mb(benchmark::State& state) {
    for (auto _ : state) state.SetIterationTime(reference().encode_ms / 1000.0);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus_bytes));
}

void BM_encode_1mb(benchmark::State& state) {
    static std::optional<Tokenizer> tokenizer;
    if (!tokenizer) {
        tokenizer.emplace(Tokenizer::from_file(testing::gemma3_definition()));
        use_embedder_settings(*tokenizer);
    }
    double total_ms = 0;
    std::size_t tokens = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (const std::string& piece : corpus()) tokens += tokenizer->encode(piece).size();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(elapsed.count());
        total_ms += elapsed.count() * 1000.0;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus_bytes));
    state.counters["tokens"] = static_cast<double>(tokens / state.iterations());
    state.counters["x_reference"] = (total_ms / static_cast<double>(state.iterations())) / reference().encode_ms;
}

double resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string field;
    double kib = 0;
    while (status >> field) {
        if (field == "VmRSS:" && status >> kib) return kib;
        status.ignore(1 << 12, '\n');
    }
    return 0;
}

struct Growth {
    double resident_mb = -1;  // right after the load
    double kept_mb = -1;      // once the allocator gave back what the load freed
};

// How many MiB the object that `load` makes adds to the resident set of a
// child process; negative when the child failed.
Growth resident_growth(const std::function<std::shared_ptr<void>()>& load) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_ends[0]);
        malloc_trim(0);
        const double before = resident_kib();
        const std::shared_ptr<void> kept = load();
        Growth growth;
        growth.resident_mb = (resident_kib() - before) / 1024.0;
        malloc_trim(0);
        growth.kept_mb = (resident_kib() - before) / 1024.0;
        const ssize_t written = ::write(pipe_ends[1], &growth, sizeof growth);
        ::_exit(written == sizeof growth ? 0 : 1);
    }
    ::close(pipe_ends[1]);
    Growth growth;
    if (child < 0 || ::read(pipe_ends[0], &growth, sizeof growth) != sizeof growth) growth = Growth{};
    ::close(pipe_ends[0]);
    if (child > 0) ::waitpid(child, nullptr, 0);
    return growth;
}

// Argument 0: read from the definition; 1: from its compact form.
void BM_resident_gemma3(benchmark::State& state) {
    const bool compact = state.range(0) == 1;
    const std::filesystem::path form = compact ? compact_form() : std::filesystem::path();
    Growth growth;
    for (auto _ : state) {
        growth = resident_growth([&] {
            return compact ? std::make_shared<Tokenizer>(Tokenizer::from_file(testing::gemma3_definition(), form))
                           : std::make_shared<Tokenizer>(Tokenizer::from_file(testing::gemma3_definition()));
        });
    }
    if (growth.resident_mb < 0) state.SkipWithError("the measuring child failed");
    state.counters["resident_mb"] = growth.resident_mb;
    state.counters["kept_mb"] = growth.kept_mb;
}

}  // namespace

BENCHMARK(BM_resident_gemma3)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_reference_load_gemma3)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_load_gemma3)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_load_gemma3_compact)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_reference_encode_1mb)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_encode_1mb)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
