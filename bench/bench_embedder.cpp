// What `embed` adds to the model run: our tokenization of a 1000-character
// chunk (the Gemma 3 tokenizer) plus the session call, against the bare ONNX
// Runtime call with the same ids on the tiny test model. The counter
// "x_bare_run" is each figure over the bare run measured in the same process.
#include "embedding_session.h"
#include "services/embeddings/embedder.h"
#include "services/embeddings/embedding_runtime.h"
#include "services/embeddings/tokenizer/tokenizer.h"
#include "support/embedding_model.h"
#include "support/reference_tokenizer.h"
#include "support/temp_home.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>

namespace {

namespace testing = quillora::testing;
using quillora::Embedder;

std::string chunk_text() {
    const std::string sentence =
        "The committee met on Tuesday to review the quarterly figures and agreed to postpone the vote on the new "
        "warehouse. ";
    std::string text;
    while (text.size() + sentence.size() <= 1000) text += sentence;
    return text;
}

struct Fixture {
    testing::TempHome home;
    std::unique_ptr<Embedder> embedder;
    std::unique_ptr<quillora::tokenizer::Tokenizer> tokenizer;
    std::unique_ptr<Ort::Session> session;
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> mask;

    Fixture() {
        const std::filesystem::path dir = Embedder::get_model_dir();
        testing::install_embedding_model(dir, testing::TWO_OUTPUT_MODEL, false);
        std::filesystem::copy_file(testing::gemma3_definition(), dir / "tokenizer.json");
        embedder = std::make_unique<Embedder>();
        tokenizer = std::make_unique<quillora::tokenizer::Tokenizer>(
            quillora::tokenizer::Tokenizer::from_file(dir / "tokenizer.json"));
        tokenizer->enable_truncation({.max_length = Embedder::MAX_TOKENS});
        // The embedder's own session options, so that the two runs compare.
        session = quillora::embedding_runtime::open_session(Embedder::model_path());
        const auto encoding = tokenizer->encode(embedder->doc_prefix + chunk_text());
        ids.assign(encoding.ids.begin(), encoding.ids.end());
        mask.assign(encoding.attention_mask.begin(), encoding.attention_mask.end());
    }

    void bare_run() { run_embedding_session(*session, ids, mask); }
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

double bare_run_seconds() {
    static const double seconds = [] {
        constexpr int runs = 2000;
        for (int i = 0; i < 100; ++i) fixture().bare_run();
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < runs; ++i) fixture().bare_run();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / runs;
    }();
    return seconds;
}

void report_against_bare_run(benchmark::State& state, double total_seconds) {
    state.counters["x_bare_run"] = (total_seconds / static_cast<double>(state.iterations())) / bare_run_seconds();
    state.counters["tokens"] = static_cast<double>(fixture().ids.size());
}

void BM_bare_session_run(benchmark::State& state) {
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        fixture().bare_run();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(elapsed.count());
        total += elapsed.count();
    }
    report_against_bare_run(state, total);
}

void BM_tokenize_chunk(benchmark::State& state) {
    const std::string text = fixture().embedder->doc_prefix + chunk_text();
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(fixture().tokenizer->encode(text));
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(elapsed.count());
        total += elapsed.count();
    }
    report_against_bare_run(state, total);
}

void BM_embed_chunk(benchmark::State& state) {
    const std::string text = chunk_text();
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(fixture().embedder->embed(text, false));
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(elapsed.count());
        total += elapsed.count();
    }
    report_against_bare_run(state, total);
}

// The three measured in turn within each iteration, so that all of them see
// the same machine load (the tiny model runs in about a millisecond, where
// other work on the machine shows).
void BM_interleaved(benchmark::State& state) {
    const std::string chunk = chunk_text();
    const std::string prefixed = fixture().embedder->doc_prefix + chunk;
    double bare = 0;
    double tokenize = 0;
    double embed = 0;
    auto seconds_of = [](auto&& work) {
        const auto start = std::chrono::steady_clock::now();
        work();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    for (auto _ : state) {
        bare += seconds_of([] { fixture().bare_run(); });
        tokenize += seconds_of([&] { benchmark::DoNotOptimize(fixture().tokenizer->encode(prefixed)); });
        embed += seconds_of([&] { benchmark::DoNotOptimize(fixture().embedder->embed(chunk, false)); });
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["bare_us"] = bare / n * 1e6;
    state.counters["tokenize_us"] = tokenize / n * 1e6;
    state.counters["embed_us"] = embed / n * 1e6;
    state.counters["embed_x_bare"] = embed / bare;
    state.counters["tokenizer_share"] = tokenize / embed;
}

}  // namespace

BENCHMARK(BM_interleaved)->MinTime(3.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_bare_session_run)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_tokenize_chunk)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_embed_chunk)->UseManualTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    // Loading and the first runs stay out of the figures.
    for (int i = 0; i < 100; ++i) benchmark::DoNotOptimize(fixture().embedder->embed(chunk_text(), false));
    bare_run_seconds();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
