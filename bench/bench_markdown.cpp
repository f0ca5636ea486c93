// Every render of a streaming answer converts the whole answer again. The
// baseline is md4c's own HTML writer on the same text, measured in the same
// run; the converter runs md4c's parser with a preparation pass and a writer
// of its own, and should stay within 1.5 times the baseline.
//
// The machine is shared, so BM_against_md4c alternates the two converters in
// short batches and compares the fastest batch of each: load that comes and
// goes then slows both alike instead of one.
#include "answer_samples.h"
#include "ui/markdown_renderer.h"

#include <benchmark/benchmark.h>
#include <md4c-html.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace {

void append_output(const MD_CHAR* text, MD_SIZE size, void* output) {
    static_cast<std::string*>(output)->append(text, size);
}

std::string md4c_html(const std::string& markdown) {
    std::string html;
    html.reserve(markdown.size() * 2);
    md_html(markdown.data(), static_cast<MD_SIZE>(markdown.size()), &append_output, &html, MD_FLAG_TABLES, 0);
    return html;
}

std::string answer_of(const benchmark::State& state) {
    return quillora::bench::sample_answer(static_cast<std::size_t>(state.range(0)));
}

void BM_baseline_md4c_html(benchmark::State& state) {
    const std::string answer = answer_of(state);
    for (auto _ : state) benchmark::DoNotOptimize(md4c_html(answer));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}

void BM_render_markdown(benchmark::State& state) {
    const std::string answer = answer_of(state);
    for (auto _ : state) benchmark::DoNotOptimize(quillora::ui::render_markdown(answer));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}

// Seconds per call of the fastest of the batches so far.
template <class Convert>
double fastest_batch(const std::string& answer, Convert convert, int calls, double fastest) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) benchmark::DoNotOptimize(convert(answer));
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return std::min(fastest, elapsed.count() / calls);
}

void BM_against_md4c(benchmark::State& state) {
    const std::string answer = answer_of(state);
    const int calls = std::max(1, static_cast<int>((200 << 10) / answer.size()));
    double ours = 1e9;
    double baseline = 1e9;
    for (auto _ : state) {
        baseline = fastest_batch(answer, md4c_html, calls, baseline);
        ours = fastest_batch(answer, quillora::ui::render_markdown, calls, ours);
    }
    state.counters["md4c_us"] = baseline * 1e6;
    state.counters["ours_us"] = ours * 1e6;
    state.counters["ratio"] = ours / baseline;
}

}  // namespace

BENCHMARK(BM_baseline_md4c_html)->Arg(2 << 10)->Arg(20 << 10)->Arg(100 << 10);
BENCHMARK(BM_render_markdown)->Arg(2 << 10)->Arg(20 << 10)->Arg(100 << 10);
BENCHMARK(BM_against_md4c)->Arg(2 << 10)->Arg(20 << 10)->Arg(100 << 10)->Iterations(200);

BENCHMARK_MAIN();
