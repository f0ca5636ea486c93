// Text extraction as indexing and the read_file tool meet it, all files in
// the page cache:
// - hostile/<case>: each small hostile office file, read until its error or
//   its text (goal: each under a second);
// - large documents: a workbook of 50,000 rows by 10 columns and a document
//   of 300 pages, extracted whole;
// - read_file of a 200 MB text file (the tool returns 32,000 characters);
// - plain-text throughput: one 64 MB file, and every kept file of a source
//   tree (/usr/include, or QUILLORA_BENCH_TREE);
// - listing plus extraction of that tree beside its baseline measured in the
//   same run: a plain walk, the same per-file probes (one stat, the 8 KiB
//   read of plain-text candidates) and a read of the same files. The counter
//   "x_baseline" is the scanner's time over the baseline's (goal: at most 2).
#include "services/files/scanner.h"
#include "services/question/tools.h"

#include "core/error.h"
#include "support/office_files.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using quillora::FileScanner;

struct Fixtures {
    fs::path folder;
    fs::path tree;
    ~Fixtures() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

Fixtures& fixtures() {
    static Fixtures made = [] {
        Fixtures f;
        f.folder = fs::temp_directory_path() / ("quillora-extraction-bench-" + std::to_string(::getpid()));
        fs::create_directories(f.folder);
        const char* tree = std::getenv("QUILLORA_BENCH_TREE");
        f.tree = tree ? tree : "/usr/include";
        return f;
    }();
    return made;
}

// Runs one extraction; a failure is the expected end of a hostile file.
std::size_t extract_or_fail(const FileScanner& scanner, const std::string& path) {
    try {
        return scanner.extract_text(path).size();
    } catch (const std::exception&) {
        return 0;
    }
}

void run_extraction(benchmark::State& state, const std::string& path) {
    const FileScanner scanner;
    std::size_t bytes = 0;
    for (auto _ : state) bytes = extract_or_fail(scanner, path);
    state.counters["text_bytes"] = static_cast<double>(bytes);
    state.counters["file_bytes"] = static_cast<double>(fs::file_size(path));
}

void BM_large_workbook(benchmark::State& state) {
    const fs::path path = fixtures().folder / "orders.xlsx";
    if (!fs::exists(path)) quillora::testing::write_large_workbook(path, 50'000, 10);
    run_extraction(state, path.string());
}

void BM_long_document(benchmark::State& state) {
    const fs::path path = fixtures().folder / "report.docx";
    if (!fs::exists(path)) quillora::testing::write_long_document(path, 300);
    run_extraction(state, path.string());
}

void BM_read_file_of_200_mb(benchmark::State& state) {
    const fs::path path = fixtures().folder / "huge.log";
    if (!fs::exists(path)) quillora::testing::write_plain_text(path, 200'000'000);
    const FileScanner scanner;
    const quillora::ToolContext ctx{
        .folder_ids = {"f"}, .scanner = &scanner, .folder_paths = {fixtures().folder.string()}, .folder_names = {"f"}};
    for (auto _ : state) {
        benchmark::DoNotOptimize(quillora::_handle_read_file(quillora::Json{{"path", path.string()}}, ctx));
    }
}

void BM_plain_text_64_mb(benchmark::State& state) {
    const fs::path path = fixtures().folder / "big.md";
    if (!fs::exists(path)) quillora::testing::write_plain_text(path, 64'000'000);
    const FileScanner scanner;
    for (auto _ : state) benchmark::DoNotOptimize(scanner.extract_text(path.string()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(path)));
}

// ------------------------------------------------------------------ the tree

// The tree's kept files, each read once first so that every figure is taken
// with the page cache warm.
const std::vector<std::string>& kept_tree_files() {
    static const std::vector<std::string> files = [] {
        const FileScanner scanner;
        std::vector<std::string> kept = scanner.scan_directory(fixtures().tree.string());
        for (const std::string& path : kept) benchmark::DoNotOptimize(scanner.extract_text(path));
        return kept;
    }();
    return files;
}

void BM_plain_text_of_a_tree(benchmark::State& state) {
    const FileScanner scanner;
    std::int64_t bytes = 0;
    for (auto _ : state) {
        for (const std::string& path : kept_tree_files())
            bytes += static_cast<std::int64_t>(scanner.extract_text(path).size());
    }
    state.SetBytesProcessed(bytes);
    state.counters["files"] = static_cast<double>(kept_tree_files().size());
}

bool has_supported_extension(const std::string& name) {
    return FileScanner::SUPPORTED_EXTENSIONS.count(quillora::file_extension(name)) > 0;
}

// The baseline's probe of one file: a stat, and for a plain-text candidate
// the 8 KiB read; then, when the scanner would keep it, a read of the whole file.
std::size_t probe_and_read(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > FileScanner::MAX_FILE_SIZE)
        return 0;
    const bool text = FileScanner::TEXT_EXTENSIONS.count(quillora::file_extension(path)) > 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::size_t bytes = 0;
    bool binary = false;
    if (text) {
        char head[FileScanner::BINARY_PROBE_BYTES];
        const ssize_t got = ::read(fd, head, sizeof head);
        binary = got > 0 && std::memchr(head, '\0', static_cast<std::size_t>(got)) != nullptr;
    }
    if (!binary) {
        ::lseek(fd, 0, SEEK_SET);
        std::string data(static_cast<std::size_t>(info.st_size), '\0');
        const ssize_t got = ::read(fd, data.data(), data.size());
        bytes = got > 0 ? static_cast<std::size_t>(got) : 0;
        benchmark::DoNotOptimize(data);
    }
    ::close(fd);
    return bytes;
}

double baseline_seconds = 0;

void BM_baseline_walk_probe_read_tree(benchmark::State& state) {
    kept_tree_files();
    const auto start = std::chrono::steady_clock::now();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::error_code error;
        for (fs::recursive_directory_iterator it(fixtures().tree, fs::directory_options::skip_permission_denied, error),
             end;
             it != end; it.increment(error)) {
            if (error) break;
            if (it->is_directory(error) &&
                (it->is_symlink(error) || FileScanner::SKIP_DIRS.count(it->path().filename()))) {
                it.disable_recursion_pending();
                continue;
            }
            const std::string name = it->path().filename();
            if (!has_supported_extension(name)) continue;
            bytes += probe_and_read(it->path().string());
        }
    }
    baseline_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                       static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_scan_and_extract_tree(benchmark::State& state) {
    const FileScanner scanner;
    const auto start = std::chrono::steady_clock::now();
    std::int64_t bytes = 0;
    for (auto _ : state) {
        for (const std::string& path : scanner.scan_directory(fixtures().tree.string())) {
            bytes += static_cast<std::int64_t>(scanner.extract_text(path).size());
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                           static_cast<double>(state.iterations());
    if (baseline_seconds > 0) state.counters["x_baseline"] = seconds / baseline_seconds;
    state.SetBytesProcessed(bytes);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    for (const quillora::testing::HostileFile& file : quillora::testing::hostile_office_files()) {
        const fs::path path = fixtures().folder / file.file_name;
        benchmark::RegisterBenchmark(("hostile/" + file.name).c_str(),
                                     [path, file](benchmark::State& state) {
                                         if (!fs::exists(path)) file.write(path);
                                         run_extraction(state, path.string());
                                     })
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3);
    }
    benchmark::RegisterBenchmark("large/workbook_50000_rows_10_columns", BM_large_workbook)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("large/document_300_pages", BM_long_document)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("read_file/200_mb_text", BM_read_file_of_200_mb)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("plain_text/64_mb_file", BM_plain_text_64_mb)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("plain_text/tree_files", BM_plain_text_of_a_tree)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("tree/baseline_walk_probe_read", BM_baseline_walk_probe_read_tree)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("tree/scan_and_extract", BM_scan_and_extract_tree)->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
