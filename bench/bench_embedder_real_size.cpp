// The embedder on a model of the real one's size (bench/real_size_model.h:
// the Gemma 3 encoder's architecture, 4-bit linear layers, the token table
// as QUILLORA_BENCH_TABLE chooses, random weights) with the real Gemma 3
// tokenizer. Every benchmark sets "before", the embedder as it was (four
// threads at the program's priority, one chunk per run), beside the
// settings now in force, in the same run:
//   BM_indexing_throughput  a 10 KB document's chunks per second, before
//                           and now (and now below the program's priority),
//                           against the limit measured in the same iteration:
//                           the chunks' multiply-adds over what the runtime's
//                           4-bit matrix multiply does with every core on
//                           2,048 rows of one layer's seven shapes;
//   BM_index_settings       the same for the indexing session's thread
//                           counts and spinning, which chose its settings;
//   BM_single_texts         a 20-word question and one chunk of the
//                           chunker's typical size, wall and CPU, before and
//                           now, and the chunk at full speed (indexing's
//                           settings); query_x_chunk_full is the goal's ratio;
//   BM_load                 opening the model and its tokenizer (an
//                           Embedder), wall and CPU, for each use;
//   BM_batching_agreement   the document's chunks batched in padded, masked
//                           runs against one run each: the smallest cosine and
//                           the largest difference, also against the vectors
//                           of the embedder as it was;
//   BM_memory               resident memory of fresh child processes: none
//                           loaded; the model's session alone after a query;
//                           the program's embedder after queries; the peak
//                           while a second embedder indexes, before and now;
//                           against the model's bytes on disk;
//   BM_recording_lag        two PocketSphinx recognisers fed speech in real
//                           time: how long after its audio each final line
//                           reaches the main thread, and the main thread's
//                           longest stall, without indexing ("idle"), with
//                           indexing as it was ("before": the embedder loaded
//                           on the main thread, four threads at the program's
//                           priority, a chunk per run) and as it is now ("now":
//                           the application's loader and IndexThread),
//                           the indexing starting 2 s into the recording;
//                           *_lag_x_idle is the goal's ratio.
// Load on the machine during each benchmark is in load_avg (the
// one-minute load average over the machine's cores).
#include "event_loop_heartbeat.h"
#include "memory_use.h"
#include "real_size_model.h"

#include "audio/transcription/apple_speech.h"
#include "models/records.h"
#include "services/database/rag_service.h"
#include "services/database/resource_repository.h"
#include "services/embeddings/embedder.h"
#include "services/embeddings/embedding_runtime.h"
#include "services/files/scanner.h"
#include "support/child_process.h"
#include "support/pulse_audio.h"
#include "support/temp_database.h"
#include "support/temp_home.h"
#include "support/test_files.h"
#include "ui/threads/embedder_load_thread.h"
#include "ui/threads/index_threads.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace bench = quillora::bench;
namespace runtime = quillora::embedding_runtime;
namespace testing = quillora::testing;
using quillora::Embedder;
using Clock = std::chrono::steady_clock;

constexpr std::size_t DOCUMENT_BYTES = 10'000;
constexpr std::size_t LIMIT_ROWS = 2048;
const std::string QUESTION =
    "What did the customer say about the delivery dates for the new warehouse during the meeting last Tuesday "
    "afternoon?";

// The embedder as it was before these settings: four threads at the
// program's priority, never spinning, the runtime's memory defaults, one
// chunk per run.
const runtime::SessionSettings BEFORE{
    .threads = 4, .spinning = false, .background_priority = false, .lean_memory = false};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double process_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double load_per_core() {
    double one_minute = 0;
    std::ifstream("/proc/loadavg") >> one_minute;
    return one_minute / std::max(1u, std::thread::hardware_concurrency());
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The model and its tokenizer in a HOME of their own, and the document.
struct Setup {
    testing::TempHome home;
    bench::TokenTable table = bench::chosen_token_table();
    fs::path model = bench::real_size_model(table);
    std::string document = bench::prose(1, DOCUMENT_BYTES);
    std::vector<std::string> chunks;
    std::string typical_chunk;

    Setup() {
        bench::install_real_size_model(Embedder::get_model_dir(), table);
        for (auto& piece : quillora::database::RAGService::_chunk_text(document, 1000, 200))
            chunks.push_back(piece.text);
        std::vector<std::string> by_length = chunks;
        std::sort(by_length.begin(), by_length.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
        typical_chunk = by_length[by_length.size() / 2];
    }
};

std::unique_ptr<Setup> the_setup;  // made inside the application's life
Setup& setup() {
    if (!the_setup) the_setup = std::make_unique<Setup>();
    return *the_setup;
}

// Token counts of the texts as the embedder encodes documents and questions.
std::size_t tokens_of(const std::string& text, bool is_query) {
    static const quillora::tokenizer::Tokenizer tokenizer = [] {
        auto loaded = quillora::tokenizer::Tokenizer::from_file(fs::path(Embedder::get_model_dir()) / "tokenizer.json");
        loaded.enable_truncation({.max_length = Embedder::MAX_TOKENS});
        return loaded;
    }();
    return tokenizer.encode((is_query ? "task: search result | query: " : "title: none | text: ") + text).ids.size();
}

// ---- the limit: the runtime's 4-bit matrix multiply with every core ----

class MatmulLimit {
public:
    MatmulLimit()
        : session_(runtime::open_session(
              bench::matmul_layer_model(),
              runtime::SessionSettings{.threads = static_cast<int>(std::thread::hardware_concurrency()),
                                       .spinning = true,
                                       .lean_memory = false})),
          input_(LIMIT_ROWS * 768, 0.01f) {
        for (std::size_t i = 0; i < input_.size(); ++i) input_[i] = static_cast<float>((i * 37) % 101) * 0.01f - 0.5f;
        run();
    }

    // Multiply-adds per second of the best of `runs` runs.
    double multiply_adds_per_second(int runs = 3) {
        double best = 1e30;
        for (int i = 0; i < runs; ++i) {
            const auto start = Clock::now();
            run();
            best = std::min(best, seconds_since(start));
        }
        return bench::layer_multiply_adds_per_row() * static_cast<double>(LIMIT_ROWS) / best;
    }

private:
    void run() {
        const std::array<std::int64_t, 2> shape{static_cast<std::int64_t>(LIMIT_ROWS), 768};
        const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        Ort::Value x = Ort::Value::CreateTensor<float>(memory, input_.data(), input_.size(), shape.data(), 2);
        const char* input_names[] = {"x"};
        const char* output_names[] = {"q", "k", "v", "o", "up", "down"};
        auto outputs = session_->Run(Ort::RunOptions{nullptr}, input_names, &x, 1, output_names, 6);
        benchmark::DoNotOptimize(outputs[5].GetTensorData<float>());
    }

    std::unique_ptr<Ort::Session> session_;
    std::vector<float> input_;
};

MatmulLimit& limit() {
    static MatmulLimit instance;
    return instance;
}

double chunks_multiply_adds(const std::vector<std::string>& chunks) {
    double total = 0;
    for (const std::string& chunk : chunks) total += bench::multiply_adds(tokens_of(chunk, false));
    return total;
}

// ---- indexing throughput ----

struct Timing {
    double wall = 0;
    double cpu = 0;
};

template <class Call>
Timing timed(Call&& call) {
    const double cpu = process_cpu_seconds();
    const auto start = Clock::now();
    call();
    return {seconds_since(start), process_cpu_seconds() - cpu};
}

// One way of embedding the document's chunks, timed in turn with the others.
struct Contender {
    std::string name;
    std::unique_ptr<Embedder> embedder;
    bool batched = true;
    std::vector<double> rates;
    std::vector<double> shares_of_limit;
    std::vector<double> cpu_per_chunk;

    void embed(const std::vector<std::string>& chunks) const {
        if (batched) {
            benchmark::DoNotOptimize(embedder->embed_many(chunks, false));
        } else {
            for (const std::string& chunk : chunks) benchmark::DoNotOptimize(embedder->embed(chunk, false));
        }
    }
};

// Each iteration measures the limit, then every contender, so that each
// ratio compares figures of the same moment.
void measure_throughput(benchmark::State& state, std::vector<Contender>& contenders) {
    Setup& data = setup();
    for (const Contender& contender : contenders) contender.embed({data.typical_chunk, data.chunks.front()});
    const double work = chunks_multiply_adds(data.chunks);
    const auto count = static_cast<double>(data.chunks.size());
    std::vector<double> limit_rates, loads;
    for (auto _ : state) {
        loads.push_back(load_per_core());
        const double limit_chunks_per_s = limit().multiply_adds_per_second() / (work / count);
        limit_rates.push_back(limit_chunks_per_s);
        for (Contender& contender : contenders) {
            const Timing timing = timed([&] { contender.embed(data.chunks); });
            contender.rates.push_back(count / timing.wall);
            contender.shares_of_limit.push_back(count / timing.wall / limit_chunks_per_s);
            contender.cpu_per_chunk.push_back(timing.cpu / count * 1e3);
        }
        state.SetIterationTime(count / contenders.front().rates.back());
    }
    state.counters["chunks"] = count;
    state.counters["tokens_per_chunk"] = static_cast<double>(tokens_of(data.typical_chunk, false));
    state.counters["limit_gmacs"] = median(limit_rates) * work / count / 1e9;
    state.counters["limit_chunks_s"] = median(limit_rates);
    for (const Contender& contender : contenders) {
        state.counters[contender.name + "_chunks_s"] = median(contender.rates);
        state.counters[contender.name + "_x_limit"] = median(contender.shares_of_limit);
        state.counters[contender.name + "_cpu_ms"] = median(contender.cpu_per_chunk);
    }
    state.counters["load_avg"] = median(loads);
    state.SetLabel("table " + bench::to_text(data.table));
}

double time_per_chunk_ms(std::vector<double> rates) { return 1e3 / median(std::move(rates)); }

void BM_indexing_throughput(benchmark::State& state) {
    Setup& data = setup();
    runtime::SessionSettings now_below_priority = runtime::settings_for(runtime::SessionUse::INDEXING);
    now_below_priority.background_priority = true;
    std::vector<Contender> contenders;
    contenders.push_back({.name = "now", .embedder = std::make_unique<Embedder>(runtime::SessionUse::INDEXING)});
    contenders.push_back({.name = "before", .embedder = std::make_unique<Embedder>(BEFORE), .batched = false});
    // The settings now with the session's threads below the program's
    // priority: what that would cost while other programs want the cores.
    contenders.push_back({.name = "now_background", .embedder = std::make_unique<Embedder>(now_below_priority)});
    measure_throughput(state, contenders);
    const auto count = static_cast<double>(data.chunks.size());
    state.counters["now_x_before"] = median(contenders[0].rates) / median(contenders[1].rates);
    state.counters["files_10kb_per_min"] = median(contenders[0].rates) * 60 / count;
    state.counters["now_chunk_ms"] = time_per_chunk_ms(contenders[0].rates);
}

// The indexing session's threads and spinning, at the program's priority
// and below it: chunks per second and CPU per chunk of each, batched.
void BM_index_settings(benchmark::State& state) {
    setup();
    std::vector<Contender> contenders;
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    for (const int threads : {4, 8, std::max(1, cores - 2), cores}) {
        for (const bool spinning : {false, true}) {
            runtime::SessionSettings settings{.threads = threads, .spinning = spinning, .background_priority = false};
            contenders.push_back({.name = "t" + std::to_string(threads) + (spinning ? "_spin" : ""),
                                  .embedder = std::make_unique<Embedder>(settings)});
        }
    }
    for (const int threads : {std::max(1, cores / 2), cores}) {
        for (const bool spinning : {false, true}) {
            runtime::SessionSettings settings{.threads = threads, .spinning = spinning, .background_priority = true};
            contenders.push_back({.name = "t" + std::to_string(threads) + (spinning ? "_spin" : "") + "_background",
                                  .embedder = std::make_unique<Embedder>(settings)});
        }
    }
    contenders.push_back({.name = "t" + std::to_string(cores) + "_one_per_run",
                          .embedder = std::make_unique<Embedder>(runtime::SessionSettings{.threads = cores}),
                          .batched = false});
    measure_throughput(state, contenders);
}

// ---- one question, one chunk ----

void BM_single_texts(benchmark::State& state) {
    Setup& data = setup();
    const Embedder before(BEFORE);
    const Embedder questions;  // the program's embedder for questions
    const Embedder indexing(runtime::SessionUse::INDEXING);
    for (const Embedder* embedder : {&before, &questions, &indexing}) {
        embedder->embed(QUESTION, true);
        embedder->embed(data.typical_chunk, false);
    }
    std::map<std::string, std::vector<double>> figures;
    for (auto _ : state) {
        const std::array<std::pair<std::string, Timing>, 5> runs{
            std::pair{"query_before", timed([&] { benchmark::DoNotOptimize(before.embed(QUESTION, true)); })},
            std::pair{"query_now", timed([&] { benchmark::DoNotOptimize(questions.embed(QUESTION, true)); })},
            std::pair{"chunk_before",
                      timed([&] { benchmark::DoNotOptimize(before.embed(data.typical_chunk, false)); })},
            std::pair{"chunk_now",
                      timed([&] { benchmark::DoNotOptimize(questions.embed(data.typical_chunk, false)); })},
            std::pair{"chunk_full",
                      timed([&] { benchmark::DoNotOptimize(indexing.embed(data.typical_chunk, false)); })}};
        for (const auto& [name, timing] : runs) {
            figures[name + "_ms"].push_back(timing.wall * 1e3);
            figures[name + "_cpu_ms"].push_back(timing.cpu * 1e3);
        }
        figures["query_x_chunk_full"].push_back(runs[1].second.wall / runs[4].second.wall);
        figures["load_avg"].push_back(load_per_core());
        state.SetIterationTime(runs[1].second.wall);
    }
    for (const auto& [name, values] : figures) state.counters[name] = median(values);
    state.counters["query_tokens"] = static_cast<double>(tokens_of(QUESTION, true));
    state.counters["chunk_tokens"] = static_cast<double>(tokens_of(data.typical_chunk, false));
    state.counters["chunk_chars"] = static_cast<double>(data.typical_chunk.size());
}

// ---- opening the model ----

void BM_load(benchmark::State& state) {
    setup();
    std::map<std::string, std::vector<double>> figures;
    for (auto _ : state) {
        for (const auto& [name, settings] :
             {std::pair{std::string("before"), BEFORE},
              std::pair{std::string("questions"), runtime::settings_for(runtime::SessionUse::QUESTIONS)},
              std::pair{std::string("indexing"), runtime::settings_for(runtime::SessionUse::INDEXING)}}) {
            const Timing timing = timed([&] { const Embedder embedder(settings); });
            figures[name + "_ms"].push_back(timing.wall * 1e3);
            figures[name + "_cpu_ms"].push_back(timing.cpu * 1e3);
        }
        figures["load_avg"].push_back(load_per_core());
        state.SetIterationTime(figures["questions_ms"].back() / 1e3);
    }
    for (const auto& [name, values] : figures) state.counters[name] = median(values);
}

// ---- batching gives the same vectors ----

double cosine(const std::vector<float>& a, const std::vector<float>& b) {
    double dot = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += static_cast<double>(a[i]) * b[i];
        aa += static_cast<double>(a[i]) * a[i];
        bb += static_cast<double>(b[i]) * b[i];
    }
    return dot / std::sqrt(aa * bb);
}

double largest_difference(const std::vector<float>& a, const std::vector<float>& b) {
    double largest = 0;
    for (std::size_t i = 0; i < a.size(); ++i) largest = std::max(largest, static_cast<double>(std::abs(a[i] - b[i])));
    return largest;
}

void BM_batching_agreement(benchmark::State& state) {
    Setup& data = setup();
    const Embedder before(BEFORE);
    const Embedder now(runtime::SessionUse::INDEXING);
    // Chunks of two documents, so that runs pad texts of different lengths.
    std::vector<std::string> texts = data.chunks;
    for (auto& piece : quillora::database::RAGService::_chunk_text(bench::prose(2, 3000), 1000, 200))
        texts.push_back(piece.text);
    double smallest_cosine = 1, largest = 0, smallest_cosine_before = 1, largest_before = 0;
    for (auto _ : state) {
        const auto batched = now.embed_many(texts, false);
        for (std::size_t i = 0; i < texts.size(); ++i) {
            const auto alone = now.embed(texts[i], false);
            const auto as_before = before.embed(texts[i], false);
            smallest_cosine = std::min(smallest_cosine, cosine(batched[i], alone));
            largest = std::max(largest, largest_difference(batched[i], alone));
            smallest_cosine_before = std::min(smallest_cosine_before, cosine(batched[i], as_before));
            largest_before = std::max(largest_before, largest_difference(batched[i], as_before));
        }
    }
    double norm = 0;
    for (const float value : now.embed(data.typical_chunk, false)) norm += static_cast<double>(value) * value;
    state.counters["texts"] = static_cast<double>(texts.size());
    state.counters["vector_width"] = static_cast<double>(now.embed(QUESTION, true).size());
    state.counters["vector_norm"] = std::sqrt(norm);
    state.counters["min_cosine"] = smallest_cosine;
    state.counters["max_abs_difference"] = largest;
    state.counters["min_cosine_vs_before"] = smallest_cosine_before;
    state.counters["max_abs_difference_vs_before"] = largest_before;
}

// ---- memory, each figure in a fresh process ----

struct Resident {
    double rss_mb = 0;
    double peak_mb = 0;
    double file_mb = 0;
};

double status_mb(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string name;
    double kib = 0;
    while (status >> name) {
        if (name == field && status >> kib) return kib / 1024;
        status.ignore(1 << 12, '\n');
    }
    return 0;
}

// The child's side: does what `mode` says and prints its resident figures.
int memory_child(const std::string& mode) {
    const std::string document = bench::prose(1, DOCUMENT_BYTES);
    std::vector<std::string> chunks;
    for (auto& piece : quillora::database::RAGService::_chunk_text(document, 1000, 200)) chunks.push_back(piece.text);
    std::unique_ptr<Ort::Session> session;
    std::unique_ptr<Embedder> program;
    std::unique_ptr<Embedder> indexing;
    if (mode == "session") {
        session = runtime::open_session(Embedder::model_path(), runtime::SessionUse::QUESTIONS);
        std::vector<std::int64_t> ids;
        for (int i = 0; i < 30; ++i) ids.push_back(2 + (i * 7919) % 260000);
        std::vector<std::int64_t> mask(ids.size(), 1);
        const std::array<std::int64_t, 2> shape{1, static_cast<std::int64_t>(ids.size())};
        const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        std::array<Ort::Value, 2> inputs{
            Ort::Value::CreateTensor<std::int64_t>(memory, ids.data(), ids.size(), shape.data(), 2),
            Ort::Value::CreateTensor<std::int64_t>(memory, mask.data(), mask.size(), shape.data(), 2)};
        const char* in[] = {"input_ids", "attention_mask"};
        const char* out[] = {"last_hidden_state", "sentence_embedding"};
        session->Run(runtime::run_options(runtime::settings_for(runtime::SessionUse::QUESTIONS)), in, inputs.data(), 2,
                     out, 2);
    } else if (mode != "none") {
        program = std::make_unique<Embedder>();
        for (int i = 0; i < 3; ++i) program->embed(QUESTION + " " + std::to_string(i), true);
        if (mode == "indexing_before" || mode == "indexing_now") {
            quillora::bench::PeakMemory peak;
            if (mode == "indexing_before") {
                indexing = std::make_unique<Embedder>(BEFORE);
                for (int round = 0; round < 2; ++round)
                    for (const std::string& chunk : chunks) indexing->embed(chunk, false);
            } else {
                // As an index run does: a session of its own on the program's model.
                const std::shared_ptr<const Embedder> run = program->for_use(runtime::SessionUse::INDEXING);
                for (int round = 0; round < 2; ++round) run->embed_many(chunks, false);
            }
        }
    }
    malloc_trim(0);
    std::cout << status_mb("VmRSS:") << " " << status_mb("VmHWM:") << " " << status_mb("RssFile:") << std::endl;
    return 0;
}

Resident measure_child(const std::string& mode) {
    const testing::ChildRun run = testing::run_measured({testing::own_executable(), "--memory-child=" + mode});
    Resident resident;
    std::istringstream(run.output) >> resident.rss_mb >> resident.peak_mb >> resident.file_mb;
    return resident;
}

void BM_memory(benchmark::State& state) {
    Setup& data = setup();
    const double disk_mb = static_cast<double>(bench::model_bytes_on_disk(data.model)) / (1024 * 1024);
    std::map<std::string, std::vector<double>> figures;
    for (auto _ : state) {
        const Resident none = measure_child("none");
        const Resident session = measure_child("session");
        const Resident program = measure_child("questions");
        const Resident before = measure_child("indexing_before");
        const Resident now = measure_child("indexing_now");
        figures["none_mb"].push_back(none.rss_mb);
        figures["session_mb"].push_back(session.rss_mb - none.rss_mb);
        figures["session_file_mb"].push_back(session.file_mb - none.file_mb);
        figures["session_x_disk"].push_back((session.rss_mb - none.rss_mb) / disk_mb);
        figures["embedder_idle_mb"].push_back(program.rss_mb - none.rss_mb);
        figures["embedder_idle_x_disk"].push_back((program.rss_mb - none.rss_mb) / disk_mb);
        figures["indexing_peak_before_mb"].push_back(before.peak_mb - none.rss_mb);
        figures["indexing_peak_now_mb"].push_back(now.peak_mb - none.rss_mb);
        figures["after_indexing_before_mb"].push_back(before.rss_mb - none.rss_mb);
        figures["after_indexing_now_mb"].push_back(now.rss_mb - none.rss_mb);
        state.SetIterationTime(1);
    }
    for (const auto& [name, values] : figures) state.counters[name] = median(values);
    state.counters["disk_mb"] = disk_mb;
    state.SetLabel("table " + bench::to_text(data.table));
}

// ---- transcription during indexing ----

// Speech as 48 kHz mono floats: espeak-ng's voice, resampled by sox.
std::vector<float> speech_samples(const std::string& words) {
    QTemporaryDir dir;
    const fs::path wav = testing::make_speech_wav(dir.path().toStdString(), words);
    const QString raw = dir.filePath("speech.raw");
    QProcess sox;
    sox.start("sox", {QString::fromStdString(wav.string()), "-r", "48000", "-c", "1", "-e", "floating-point", "-b",
                      "32", "-t", "raw", raw});
    if (!sox.waitForFinished(30000) || sox.exitCode() != 0) throw std::runtime_error("sox failed");
    std::ifstream file(raw.toStdString(), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

// One speaker: a recogniser fed utterances and pauses in real time on a
// thread of its own; each final line is timed when it reaches the main
// thread, against the moment its utterance's audio ended.
class Speaker {
public:
    static constexpr std::size_t RATE = 48000;
    static constexpr std::size_t CHUNK = 4096;

    Speaker(const std::vector<float>& speech, int utterances) : speech_(speech), utterances_(utterances) {}

    void start() {
        transcriber_.start([this](const std::string& text, double, bool is_final) {
            if (!is_final || text.empty()) return;
            // Through an object of the speaker's, so that a line still queued
            // when the speaker goes is dropped with it.
            QMetaObject::invokeMethod(
                &receiver_, [this] { arrived(); }, Qt::QueuedConnection);
        });
        feeder_ = std::thread([this] { feed(); });
    }

    void finish() {
        feeder_.join();
        transcriber_.stop();
    }

    bool done() const { return fed_all_.load(); }
    const std::vector<double>& lags_ms() const { return lags_; }

private:
    void feed() {
        const std::vector<float> pause(RATE * 3 / 2, 0.0f);
        const auto start = Clock::now();
        std::size_t fed = 0;
        auto push = [&](const std::vector<float>& part) {
            for (std::size_t at = 0; at < part.size(); at += CHUNK) {
                const std::size_t end = std::min(part.size(), at + CHUNK);
                std::this_thread::sleep_until(start + std::chrono::microseconds(fed * 1'000'000 / RATE));
                const auto* bytes = reinterpret_cast<const std::uint8_t*>(part.data() + at);
                transcriber_.feed_audio(quillora::audio::AudioData(bytes, (end - at) * sizeof(float)));
                fed += end - at;
            }
        };
        for (int i = 0; i < utterances_; ++i) {
            push(speech_);
            {
                std::lock_guard guard(lock_);
                ends_.push_back(Clock::now());
            }
            push(pause);
        }
        push(pause);
        fed_all_.store(true);
    }

    // A final line is the answer to the latest utterance that ended before
    // it and has no line yet.
    void arrived() {
        const auto now = Clock::now();
        std::lock_guard guard(lock_);
        while (answered_ < ends_.size() && answered_ + 1 < ends_.size() && ends_[answered_ + 1] < now) ++answered_;
        if (answered_ < ends_.size() && ends_[answered_] < now) {
            lags_.push_back(std::chrono::duration<double, std::milli>(now - ends_[answered_]).count());
            ++answered_;
        }
    }

    QObject receiver_;  // on the main thread, where final lines are timed
    quillora::audio::AppleSpeechTranscriber transcriber_;
    const std::vector<float>& speech_;
    const int utterances_;
    std::thread feeder_;
    std::atomic<bool> fed_all_{false};
    std::mutex lock_;
    std::vector<Clock::time_point> ends_;
    std::size_t answered_ = 0;
    std::vector<double> lags_;
};

enum class Indexing { NONE, BEFORE, NOW, WITH_SETTINGS };

// A folder of 10 KB documents for the index run, in a database (and HOME)
// of its own, with the model installed there too.
struct Folder {
    testing::TempDatabase database;
    fs::path path = database.home().path() / "documents";
    std::vector<std::string> files;
    quillora::Resource resource;

    explicit Folder(bench::TokenTable table) {
        bench::install_real_size_model(Embedder::get_model_dir(), table);
        for (unsigned i = 0; i < 200; ++i) {
            const fs::path file = path / ("document" + std::to_string(i) + ".txt");
            testing::write_file(file, bench::prose(100 + i, DOCUMENT_BYTES));
            files.push_back(file.string());
        }
        resource.resource_type = quillora::ResourceType::FOLDER;
        resource.name = "documents";
        resource.path = path.string();
        quillora::database::ResourceRepository(database.db()).create(resource);
    }
};

// Indexing that starts while a recording runs, as a user adds a folder:
// before, the embedder was loaded on the GUI thread and a run embedded
// chunk by chunk on four threads; now the load and the run are the
// application's (EmbedderLoader, then IndexThread with its own session).
class BackgroundIndexing {
public:
    BackgroundIndexing(Indexing kind, Setup& data, runtime::SessionSettings settings = {})
        : kind_(kind), data_(data), settings_(settings) {
        if (kind_ == Indexing::NOW || kind_ == Indexing::WITH_SETTINGS) folder_ = std::make_unique<Folder>(data.table);
    }

    ~BackgroundIndexing() {
        stop_.store(true);
        if (before_.joinable()) before_.join();
        if (loader_.joinable()) loader_.join();
        if (run_) {
            run_->cancel();
            run_->wait();
        }
    }

    void start() {
        if (kind_ == Indexing::BEFORE) {
            embedder_ = std::make_shared<const Embedder>(BEFORE);
            before_ = std::thread([this] {
                while (!stop_.load()) {
                    for (const std::string& chunk : data_.chunks) {
                        if (stop_.load()) break;
                        benchmark::DoNotOptimize(embedder_->embed(chunk, false));
                    }
                }
            });
        } else if (kind_ == Indexing::NOW) {
            // As the application does: its one model loaded off the main
            // thread, then an index run on it, which opens its own session.
            load_ = std::make_unique<quillora::EmbedderLoader>();
            load_->load();
            load_->when_loaded(&receiver_, [this](std::shared_ptr<const Embedder> model) {
                run_ = std::make_unique<quillora::IndexThread>(
                    folder_->resource, folder_->files, std::move(model), quillora::FileScanner(),
                    std::make_unique<quillora::database::RAGService>(folder_->database.db()));
                run_->start();
            });
        } else if (kind_ == Indexing::WITH_SETTINGS) {
            // As the brain editor does it, with other settings.
            loader_ = std::thread([this] {
                auto embedder = std::make_shared<const Embedder>(settings_);
                QMetaObject::invokeMethod(
                    &receiver_,
                    [this, embedder] {
                        run_ = std::make_unique<quillora::IndexThread>(
                            folder_->resource, folder_->files, embedder, quillora::FileScanner(),
                            std::make_unique<quillora::database::RAGService>(folder_->database.db()));
                        run_->start();
                    },
                    Qt::QueuedConnection);
            });
        }
    }

private:
    const Indexing kind_;
    Setup& data_;
    const runtime::SessionSettings settings_;
    QObject receiver_;
    std::thread loader_;
    std::unique_ptr<Folder> folder_;
    std::shared_ptr<const Embedder> embedder_;
    std::thread before_;
    std::atomic<bool> stop_{false};
    std::unique_ptr<quillora::EmbedderLoader> load_;
    std::unique_ptr<quillora::IndexThread> run_;
};

struct Recording {
    std::vector<double> lags_ms;
    double worst_stall_ms = 0;
};

// Two speakers for about 40 s; the indexing starts 2 s in.
Recording record(Indexing kind, Setup& data, runtime::SessionSettings settings = {}) {
    static const std::vector<float> you = speech_samples("good morning everybody, the meeting starts at nine");
    static const std::vector<float> other = speech_samples("thank you, we will look at the delivery dates first");
    BackgroundIndexing indexing(kind, data, settings);
    Speaker first(you, 8);
    Speaker second(other, 8);
    // PocketSphinx's decoders must not be made at the same moment in one
    // process (its set-up corrupts the heap then; the program runs the
    // second recogniser in a child process), so the second speaker starts
    // once the first one's decoder is made. The main thread's stalls count
    // from the moment the indexing starts.
    first.start();
    QEventLoop loop;
    std::unique_ptr<quillora::bench::Heartbeat> heartbeat;
    QTimer::singleShot(1500, &loop, [&] { second.start(); });
    QTimer::singleShot(2000, &loop, [&] {
        heartbeat = std::make_unique<quillora::bench::Heartbeat>();
        indexing.start();
    });
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (first.done() && second.done()) loop.quit();
    });
    poll.start(50);
    loop.exec();
    first.finish();
    second.finish();
    // Lines still on their way.
    QEventLoop settle;
    QTimer::singleShot(3000, &settle, &QEventLoop::quit);
    settle.exec();
    heartbeat->stop();
    Recording recording;
    recording.worst_stall_ms = heartbeat->worst();
    for (const Speaker* speaker : {&first, &second}) {
        recording.lags_ms.insert(recording.lags_ms.end(), speaker->lags_ms().begin(), speaker->lags_ms().end());
    }
    return recording;
}

double percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(share * static_cast<double>(values.size() - 1))];
}

// Each iteration records three times in turn, so that all three see the
// same load on the machine.
void BM_recording_lag(benchmark::State& state) {
    Setup& data = setup();
    const std::array<std::pair<Indexing, std::string>, 3> kinds{
        std::pair{Indexing::NONE, "idle"}, std::pair{Indexing::BEFORE, "before"}, std::pair{Indexing::NOW, "now"}};
    std::map<std::string, std::vector<double>> lags;
    std::map<std::string, double> stalls;
    std::vector<double> loads;
    for (auto _ : state) {
        loads.push_back(load_per_core());
        for (const auto& [kind, name] : kinds) {
            const Recording recording = record(kind, data);
            lags[name].insert(lags[name].end(), recording.lags_ms.begin(), recording.lags_ms.end());
            stalls[name] = std::max(stalls[name], recording.worst_stall_ms);
        }
        state.SetIterationTime(median(lags["now"]) / 1e3);
    }
    for (const auto& [kind, name] : kinds) {
        state.counters[name + "_lines"] = static_cast<double>(lags[name].size());
        state.counters[name + "_lag_ms"] = median(lags[name]);
        state.counters[name + "_lag_p90_ms"] = percentile(lags[name], 0.9);
        state.counters[name + "_stall_ms"] = stalls[name];
        state.counters[name + "_lag_x_idle"] = median(lags[name]) / median(lags["idle"]);
    }
    state.counters["load_avg"] = median(loads);
}

// Indexing's thread counts, spinning and priority against the recognisers,
// each recording in turn within an iteration.
void BM_recording_lag_settings(benchmark::State& state) {
    Setup& data = setup();
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    const std::vector<std::pair<std::string, runtime::SessionSettings>> contenders{
        {"now", runtime::settings_for(runtime::SessionUse::INDEXING)},
        {"all_background", {.threads = cores, .spinning = false, .background_priority = true}},
        {"all_background_spin", {.threads = cores, .spinning = true, .background_priority = true}},
        {"half_spin", {.threads = std::max(1, cores / 2), .spinning = true, .background_priority = false}},
        {"half", {.threads = std::max(1, cores / 2), .spinning = false, .background_priority = false}},
        {"all_but_two", {.threads = std::max(1, cores - 2), .spinning = false, .background_priority = false}},
        {"all_but_two_spin", {.threads = std::max(1, cores - 2), .spinning = true, .background_priority = false}}};
    std::map<std::string, std::vector<double>> lags;
    std::map<std::string, double> stalls;
    for (auto _ : state) {
        const Recording idle = record(Indexing::NONE, data);
        lags["idle"].insert(lags["idle"].end(), idle.lags_ms.begin(), idle.lags_ms.end());
        for (const auto& [name, settings] : contenders) {
            const Recording recording = record(Indexing::WITH_SETTINGS, data, settings);
            lags[name].insert(lags[name].end(), recording.lags_ms.begin(), recording.lags_ms.end());
            stalls[name] = std::max(stalls[name], recording.worst_stall_ms);
        }
        state.SetIterationTime(1);
    }
    state.counters["idle_lag_ms"] = median(lags["idle"]);
    for (const auto& [name, settings] : contenders) {
        state.counters[name + "_lag_ms"] = median(lags[name]);
        state.counters[name + "_lag_p90_ms"] = percentile(lags[name], 0.9);
        state.counters[name + "_lag_x_idle"] = median(lags[name]) / median(lags["idle"]);
        state.counters[name + "_stall_ms"] = stalls[name];
    }
    state.counters["load_avg"] = load_per_core();
}

}  // namespace

BENCHMARK(BM_batching_agreement)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_load)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_single_texts)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_indexing_throughput)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_index_settings)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_memory)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_recording_lag)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_recording_lag_settings)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    const std::string child_flag = "--memory-child=";
    if (argc == 2 && std::string_view(argv[1]).starts_with(child_flag)) {
        QCoreApplication app(argc, argv);
        return memory_child(std::string(argv[1]).substr(child_flag.size()));
    }
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    the_setup.reset();
    return 0;
}
