// Our tokenizer.json reader against the Hugging Face library (its Node
// binding, timed inside a node subprocess in the same run): loading the
// Gemma 3 definition, and encoding about 1 MB of mixed text in pieces of
// about 1000 bytes with the embedder's padding and truncation. The counter
// "x_reference" is our time over the library's (below 1 means we are faster).
#include "services/tokenizer/tokenizer.h"
#include "support/reference_tokenizer.h"
#include "support/tokenizer_corpus.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>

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
    static const testing::ReferenceResult result = testing::encode_with_reference({.definition = testing::gemma3_definition(),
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

}  // namespace

BENCHMARK(BM_reference_load_gemma3)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_load_gemma3)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_reference_encode_1mb)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_encode_1mb)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
