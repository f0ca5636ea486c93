// The folder estimate on trees in the page cache, each beside the baseline
// it must be compared with, measured in the same run:
// - "ignored folder": a project of 200 or 2,000 source files beside a folder
//   of 100,000 generated files that its .gitignore excludes (a name the
//   built-in skip list does not know). Baseline: `git ls-files -co
//   --exclude-standard`, which never opens a file; "x_git_and_probes" also
//   counts the probes that every kept file needs (one stat, the 8 KiB read).
// - "nothing ignored": 20,000 text files and no ignore rule. Baseline:
//   `find -type f` plus those probes of every file.
// The counter "x_baseline" is the estimate's time over its baseline's.
#include "services/files/scanner.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using quillora::FileScanner;

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Folders of `per_folder` files each, named like a generated source tree.
void write_files(const fs::path& root, int folders, int per_folder, const std::string& extension) {
    const std::string body = "int value = 42; // a line of generated code\n";
    for (int f = 0; f < folders; ++f) {
        const fs::path folder = root / ("part" + std::to_string(f / 20)) / ("module" + std::to_string(f));
        for (int i = 0; i < per_folder; ++i) write(folder / ("file" + std::to_string(i) + extension), body);
    }
}

// Runs a command with its output thrown away and waits for it.
void run_quietly(const std::vector<std::string>& command) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const std::string& part : command) argv.push_back(const_cast<char*>(part.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

// What any walker must do for each file it keeps: size it, read its head.
void probe(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) std::abort();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char head[FileScanner::BINARY_PROBE_BYTES];
    benchmark::DoNotOptimize(::read(fd, head, sizeof head));
    ::close(fd);
}

std::vector<std::string> files_below(const fs::path& folder) {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) files.push_back(entry.path().string());
    }
    return files;
}

// A repository whose ignore file excludes a folder of generated files.
struct IgnoredTree {
    fs::path root;
    std::vector<std::string> kept_files;

    IgnoredTree(const fs::path& at, int source_folders) : root(at) {
        write(root / ".gitignore", "*.log\n/generated/\n");
        write_files(root / "src", source_folders, 20, ".cpp");
        write_files(root / "generated", 1000, 100, ".json");
        run_quietly({"git", "init", "-q", root.string()});
        kept_files = files_below(root / "src");
    }
};

struct Trees {
    fs::path top = fs::temp_directory_path() / ("quillora-scanner-bench-" + std::to_string(::getpid()));
    IgnoredTree small_project{top / "ignored-200", 10};
    IgnoredTree large_project{top / "ignored-2000", 100};
    fs::path plain = top / "plain";
    std::vector<std::string> plain_files;

    Trees() {
        write_files(plain, 400, 50, ".txt");
        plain_files = files_below(plain);
    }

    ~Trees() {
        std::error_code error;
        fs::remove_all(top, error);
    }
};

Trees& trees() {
    static Trees instance;
    return instance;
}

double seconds_of(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The estimate and its baseline in turn within each iteration, so that both
// see the same load on the machine.
void measure(benchmark::State& state, const fs::path& tree, const std::function<void()>& baseline) {
    double estimate_total = 0;
    double baseline_total = 0;
    std::int64_t files = 0;
    for (auto _ : state) {
        estimate_total += seconds_of([&] { files = FileScanner().estimate_folder_size(tree.string()).file_count; });
        baseline_total += seconds_of(baseline);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["estimate_ms"] = estimate_total / n * 1e3;
    state.counters["baseline_ms"] = baseline_total / n * 1e3;
    state.counters["x_baseline"] = estimate_total / baseline_total;
    state.counters["files_kept"] = static_cast<double>(files);
}

void BM_estimate_vs_git_ls_files_ignored_folder(benchmark::State& state) {
    const IgnoredTree& tree = state.range(0) == 200 ? trees().small_project : trees().large_project;
    measure(state, tree.root, [&] {
        run_quietly({"git", "-C", tree.root.string(), "ls-files", "-co", "--exclude-standard"});
    });
    // The probes alone, for the figure against git plus what git never does.
    const double probes = seconds_of([&] {
                              for (int round = 0; round < 10; ++round) {
                                  for (const std::string& file : tree.kept_files) probe(file);
                              }
                          }) /
                          10;
    const double estimate = state.counters["estimate_ms"] / 1e3;
    const double git = state.counters["baseline_ms"] / 1e3;
    state.counters["probes_ms"] = probes * 1e3;
    state.counters["x_git_and_probes"] = estimate / (git + probes);
}

void BM_estimate_vs_find_and_probes_nothing_ignored(benchmark::State& state) {
    const fs::path tree = trees().plain;
    measure(state, tree, [&] {
        run_quietly({"find", tree.string(), "-type", "f"});
        for (const std::string& file : trees().plain_files) probe(file);
    });
}

}  // namespace

BENCHMARK(BM_estimate_vs_git_ls_files_ignored_folder)->Arg(200)->Arg(2000)->MinTime(3.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_estimate_vs_find_and_probes_nothing_ignored)->MinTime(3.0)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The trees are written and read once before anything is timed, so every
    // figure is of warm caches.
    for (const IgnoredTree* tree : {&trees().small_project, &trees().large_project}) {
        FileScanner().estimate_folder_size(tree->root.string());
        run_quietly({"git", "-C", tree->root.string(), "ls-files", "-co", "--exclude-standard"});
    }
    FileScanner().estimate_folder_size(trees().plain.string());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
