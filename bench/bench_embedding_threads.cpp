// How many threads the embedding session should use, and whether they may
// spin while they wait for work. Each setting runs the session on 256 tokens,
// one call after another with a pause of PAUSE between them (as indexing
// does, with the tokenizer and the database between calls), on two models:
// - "small": the tiny test model (a few element-wise steps; nothing worth
//   sharing between threads);
// - "layers": the same inputs and outputs through four 768 x 768
//   matrix-multiply layers (the cost shape of a real encoder).
// Figures per call: wall_ms, the call's wall time; cpu_ms, the process's CPU
// time over the call and the pause after it (threads left spinning show up
// here); busy_cores, cpu_ms / wall_ms; busy_per_thread, that over the
// threads the setting uses; wall_x_default, the wall time over that of the
// runtime's own choice ("default", the setting before this benchmark chose
// one), measured in the same run. BM_embedder measures `embed` itself, with
// the options the embedder now sets.
#include "embedding_session.h"
#include "services/embeddings/embedder.h"
#include "services/embeddings/embedding_runtime.h"
#include "support/embedding_model.h"
#include "support/temp_home.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>

#include <array>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace testing = quillora::testing;
using quillora::Embedder;

constexpr std::int64_t TOKENS = 256;
constexpr auto PAUSE = std::chrono::milliseconds(2);
constexpr std::int64_t DEFAULT_THREADS = 0;

double process_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

std::string_view model_file(std::int64_t index) {
    return index == 0 ? testing::TWO_OUTPUT_MODEL : testing::MATMUL_LAYERS_MODEL;
}

std::int64_t all_threads() { return static_cast<std::int64_t>(std::thread::hardware_concurrency()); }

// How the session's threads wait for work: they block at once, or spin for
// the runtime's own number of rounds first, or for a set time.
constexpr std::int64_t NO_SPINNING = 0;
constexpr std::int64_t RUNTIME_SPINNING = -1;
// The runtime's spinning, none, and a short spin that keeps the threads
// ready between the steps of one call but stops soon after it.
constexpr std::int64_t SPINNING_SETTINGS[] = {RUNTIME_SPINNING, NO_SPINNING, 100};

std::string spinning_label(std::int64_t spinning) {
    if (spinning == NO_SPINNING) return "no-spinning";
    if (spinning == RUNTIME_SPINNING) return "spinning";
    return "spinning " + std::to_string(spinning) + " us";
}

// One session on a model with the given threads and spinning.
struct Session {
    std::unique_ptr<Ort::Session> session;
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> mask;

    Session(std::string_view model, std::int64_t threads, std::int64_t spinning) {
        // Every runtime object needs the runtime loaded first.
        Ort::Env& env = quillora::embedding_runtime::environment();
        Ort::SessionOptions options;
        if (threads != DEFAULT_THREADS) {
            options.SetIntraOpNumThreads(static_cast<int>(threads));
            options.AddConfigEntry("session.intra_op.allow_spinning", spinning == NO_SPINNING ? "0" : "1");
            if (spinning > 0) {
                options.AddConfigEntry("session.intra_op.spin_duration_us", std::to_string(spinning).c_str());
            }
        }
        const std::filesystem::path path = testing::test_models_dir() / model;
        session = std::make_unique<Ort::Session>(env, path.c_str(), options);
        for (std::int64_t i = 0; i < TOKENS; ++i) ids.push_back(2 + (i * 37) % 300);
        mask.assign(ids.size(), 1);
    }

    void run() { run_embedding_session(*session, ids, mask); }
};

// The wall time per call of the runtime's default setting on a model,
// measured once per run.
double default_wall_seconds(std::int64_t model) {
    static std::map<std::int64_t, double> measured;
    if (!measured.count(model)) {
        Session session(model_file(model), DEFAULT_THREADS, RUNTIME_SPINNING);
        constexpr int calls = 100;
        for (int i = 0; i < 20; ++i) session.run();
        double wall = 0;
        for (int i = 0; i < calls; ++i) {
            const auto start = std::chrono::steady_clock::now();
            session.run();
            wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            std::this_thread::sleep_for(PAUSE);
        }
        measured[model] = wall / calls;
    }
    return measured[model];
}

// Times `call` once per iteration and the process's CPU over the call and
// the pause after it.
template <typename Call>
void measure_calls(benchmark::State& state, double threads_used, Call&& call) {
    for (int i = 0; i < 20; ++i) call();
    double wall = 0;
    const double cpu_start = process_cpu_seconds();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        call();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        wall += seconds;
        std::this_thread::sleep_for(PAUSE);
    }
    const double n = static_cast<double>(state.iterations());
    const double cpu = (process_cpu_seconds() - cpu_start) / n;
    state.counters["wall_ms"] = wall / n * 1e3;
    state.counters["cpu_ms"] = cpu * 1e3;
    state.counters["busy_cores"] = cpu / (wall / n);
    state.counters["busy_per_thread"] = cpu / (wall / n) / threads_used;
}

// Arguments: model (0 small, 1 layers), threads (0 for the runtime's
// default), spinning (NO_SPINNING, RUNTIME_SPINNING or microseconds).
void BM_session(benchmark::State& state) {
    const std::int64_t threads = state.range(1);
    const std::int64_t spinning = state.range(2);
    Session session(model_file(state.range(0)), threads, spinning);
    const double used = static_cast<double>(threads == DEFAULT_THREADS ? all_threads() : threads);
    measure_calls(state, used, [&] { session.run(); });
    state.counters["wall_x_default"] = state.counters["wall_ms"] / 1e3 / default_wall_seconds(state.range(0));
    state.SetLabel(std::string(state.range(0) == 0 ? "small" : "layers") +
                   " threads=" + (threads == DEFAULT_THREADS ? std::string("default") : std::to_string(threads)) + " " +
                   spinning_label(spinning));
}

void session_settings(benchmark::internal::Benchmark* benchmark) {
    for (std::int64_t model : {0, 1}) {
        benchmark->Args({model, DEFAULT_THREADS, RUNTIME_SPINNING});
        for (std::int64_t threads : {std::int64_t(1), std::int64_t(2), std::int64_t(4), all_threads()}) {
            for (std::int64_t spinning : SPINNING_SETTINGS) benchmark->Args({model, threads, spinning});
        }
    }
}

// `embed` on a text of about TOKENS tokens, as the embedder is configured.
void BM_embedder(benchmark::State& state) {
    testing::TempHome home;
    testing::install_embedding_model(Embedder::get_model_dir(), model_file(state.range(0)));
    const Embedder embedder;
    std::string text;
    while (text.size() < TOKENS) text += "the quick brown fox ";
    measure_calls(
        state,
        static_cast<double>(
            quillora::embedding_runtime::settings_for(quillora::embedding_runtime::SessionUse::QUESTIONS).threads),
        [&] { benchmark::DoNotOptimize(embedder.embed(text, false)); });
    state.counters["wall_x_default"] = state.counters["wall_ms"] / 1e3 / default_wall_seconds(state.range(0));
    state.SetLabel(state.range(0) == 0 ? "small" : "layers");
}

}  // namespace

BENCHMARK(BM_session)->Apply(session_settings)->UseManualTime()->MinTime(1.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_embedder)->Arg(0)->Arg(1)->UseManualTime()->MinTime(1.0)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
