// The JSON writer runs for every stored audit row and every request body. The
// baseline is nlohmann's own compact dump of the same value, measured in the
// same run; the writer does more (Python's separators and float form, ASCII
// escapes) and should stay within a small factor of it.
#include "core/json.h"

#include <benchmark/benchmark.h>

namespace {

quillora::Json sample_document() {
    quillora::Json messages = quillora::Json::array();
    for (int i = 0; i < 200; ++i) {
        messages.push_back({{"role", i % 2 ? "user" : "assistant"},
                            {"content", "Line " + std::to_string(i) + " with caf\xc3\xa9 and \xe6\x97\xa5\xe6\x9c\xac"},
                            {"score", 0.1 * i},
                            {"index", i}});
    }
    return {{"model", "gpt-5-chat-latest"}, {"input", messages}, {"stream", true}};
}

void BM_baseline_nlohmann_dump(benchmark::State& state) {
    const quillora::Json document = sample_document();
    for (auto _ : state) benchmark::DoNotOptimize(document.dump(-1, ' ', true));
}

void BM_python_form_dumps(benchmark::State& state) {
    const quillora::Json document = sample_document();
    for (auto _ : state) benchmark::DoNotOptimize(quillora::json::dumps(document));
}

void BM_loads(benchmark::State& state) {
    const std::string text = quillora::json::dumps(sample_document());
    for (auto _ : state) benchmark::DoNotOptimize(quillora::json::loads(text));
}

}  // namespace

BENCHMARK(BM_baseline_nlohmann_dump);
BENCHMARK(BM_python_form_dumps);
BENCHMARK(BM_loads);
BENCHMARK_MAIN();
