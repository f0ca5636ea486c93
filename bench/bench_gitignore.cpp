// A ".gitignore" of 200,000 patterns beside 100 files, as a generated or
// hand-collected ignore list meets the scanner. Baseline, measured in the
// same run: `git ls-files -co --exclude-standard` on the same folder, which
// reads the same rules. "x_git" is the scan's time over git's. The compile
// and per-path figures split the scan into reading the rules and testing
// paths against them.
#include "services/files/gitignore.h"
#include "services/files/scanner.h"

#include "support/child_process.h"
#include "support/office_files.h"
#include "support/test_files.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr int RULES = 200'000;
constexpr int FILES = 100;

struct Folder {
    fs::path path;
    std::vector<std::string> kept;
    Folder() {
        path = fs::temp_directory_path() / ("quillora-gitignore-bench-" + std::to_string(::getpid()));
        kept = quillora::testing::write_ignored_folder(path, RULES, FILES);
        quillora::testing::run_measured({"/usr/bin/git", "init", "-q", path.string()});
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

Folder& folder() {
    static Folder made;
    return made;
}

double git_seconds = 0;

double seconds_per_iteration(benchmark::State& state, std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
           static_cast<double>(state.iterations());
}

void BM_baseline_git_ls_files(benchmark::State& state) {
    const std::string work_tree = "--work-tree=" + folder().path.string();
    const std::string git_dir = "--git-dir=" + (folder().path / ".git").string();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const auto run = quillora::testing::run_measured(
            {"/usr/bin/git", git_dir, work_tree, "ls-files", "-co", "--exclude-standard"});
        if (run.exit_code != 0) state.SkipWithError("git failed");
    }
    git_seconds = seconds_per_iteration(state, start);
}

void BM_scan_folder(benchmark::State& state) {
    const quillora::FileScanner scanner;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (scanner.scan_directory(folder().path.string()).size() != folder().kept.size()) {
            state.SkipWithError("wrong files kept");
        }
    }
    if (git_seconds > 0) state.counters["x_git"] = seconds_per_iteration(state, start) / git_seconds;
}

void BM_compile_rules(benchmark::State& state) {
    const std::string rules = quillora::testing::read_file(folder().path / ".gitignore");
    for (auto _ : state) benchmark::DoNotOptimize(quillora::gitignore::IgnoreSpec::from_text(rules));
}

void BM_test_one_path(benchmark::State& state) {
    const auto spec =
        quillora::gitignore::IgnoreSpec::from_text(quillora::testing::read_file(folder().path / ".gitignore"));
    const std::u32string path = U"src/module/deeper/doc_17.txt";
    for (auto _ : state) benchmark::DoNotOptimize(spec.ignores(std::u32string_view(path)));
}

}  // namespace

BENCHMARK(BM_baseline_git_ls_files)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_scan_folder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_compile_rules)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_test_one_path)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
