// The vector search against an exact scan, at 10k, 100k and 1M chunks of 768
// floats. The corpus is shaped like text embeddings: unit vectors that share
// a common direction and lean towards one of many topics, chunks that come
// in documents of one topic, elements of unequal spread, and one chunk in
// twenty a near-copy of an earlier one. The queries: close to a stored
// chunk, nearly equal to one, near a topic, and far from every chunk.
//
// Baseline, measured in the same run: a plain exact scan of the same vectors
// held in memory as floats, with the same distance arithmetic (the limit of
// a search that keeps a float copy). Measured against it, over the query set:
// vector_top_k alone, the chunk search statement, the chunk store's search
// of every chunk (limit 10) and of a brain's folders (three resources of
// twenty, limit 30, as the file-search tool asks).
//
// Also measured:
// - agreement with the exact search: the share of queries whose hits (the
//   chunks, their order and their similarities) equal the exact scan's, for
//   both searches of the chunk store, and the share of hits whose similarity
//   is exactly 1 minus the chunk's exact distance;
// - the first search after opening the file (every chunk, and a brain's
//   folders), against reading every row's vector into arrays sized from the
//   row count with the bare engine; with the memory the search keeps once it
//   has answered and its peak while loading, per chunk and against the size
//   of the vectors as floats;
// - how long a single-row insert on the main thread takes while question
//   threads search without pause, against the insert alone.
//
// The corpus files lie in $QUILLORA_BENCH_DIR when it is set (and are kept
// there for the next run, which reuses them), else in a folder of the current
// one that is removed at the end. The 1M corpus takes about 3.3 GB of disk and
// 3 GB of memory for the floats: it is skipped, with a message, where there
// is not room for it.
#include "memory_use.h"

#include "services/database/database.h"
#include "services/database/document_chunk_repository.h"
#include "services/database/vector_functions.h"
#include "services/database/vector_math.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <malloc.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

namespace {

namespace fs = std::filesystem;
using quillora::database::Blob;
using quillora::database::Database;
using quillora::database::DocumentChunkRepository;
using quillora::database::Operation;
using quillora::database::ScoredChunk;
using quillora::database::VectorFunctions;
using quillora::database::VectorQuery;
namespace vectors = quillora::database::vectors;

constexpr std::size_t WIDTH = Database::EMBEDDING_DIMENSION;
constexpr std::size_t VECTOR_BYTES = WIDTH * sizeof(float);
constexpr int LIMIT = 10;         // the chunk store's default
constexpr int FOLDER_LIMIT = 30;  // the file-search tool's
constexpr int RESOURCES = 20;
constexpr std::size_t QUERIES = 200;
constexpr std::size_t CHUNKS_PER_DOCUMENT = 50;
constexpr std::size_t CHUNKS_PER_TOPIC = 200;
// What a corpus file takes on disk per chunk, with room to spare.
constexpr std::size_t FILE_BYTES_PER_CHUNK = 3400;
constexpr std::uintmax_t SPARE_DISK_BYTES = 2ull << 30;
constexpr std::size_t SPARE_MEMORY_BYTES = 2ull << 30;
// Named in the corpus file's name: a change of the corpus's shape makes new files.
constexpr const char* CORPUS_VERSION = "v2";

const char* const INSERT =
    "INSERT INTO document_chunks (id, resource_id, filepath, chunk_index, start_char, end_char, text, embedding, "
    "source_meta, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, vector32(?), ?, ?)";
const char* const SEARCH =
    "SELECT dc.id, dc.resource_id, dc.filepath, dc.chunk_index, dc.start_char, dc.end_char, dc.text, "
    "dc.source_meta, dc.created_at, vector_distance_cos(dc.embedding, vector32(?)) as distance "
    "FROM vector_top_k('idx_chunks_embedding', vector32(?), ?) as vtk "
    "JOIN document_chunks dc ON dc.rowid = vtk.id ORDER BY distance ASC";
const char* const TOP_K = "SELECT id FROM vector_top_k('idx_chunks_embedding', vector32(?), ?)";

Blob blob_of(const float* values) {
    Blob blob;
    blob.bytes.resize(VECTOR_BYTES);
    std::memcpy(blob.bytes.data(), values, VECTOR_BYTES);
    return blob;
}

// ------------------------------------------------ the corpus's shape

class EmbeddingShape {
public:
    explicit EmbeddingShape(std::mt19937& random) : common_(unit(random)), spreads_(WIDTH) {
        std::normal_distribution<float> normal;
        for (float& spread : spreads_) spread = std::exp(0.35f * normal(random));
    }

    std::vector<float> unit(std::mt19937& random) const {
        std::normal_distribution<float> normal;
        std::vector<float> values(WIDTH);
        for (float& value : values) value = normal(random);
        return normalised(std::move(values));
    }

    // A text of one topic: the common direction, the topic's and its own.
    std::vector<float> text(const std::vector<float>& topic, float own, std::mt19937& random) const {
        const std::vector<float> noise = unit(random);
        std::vector<float> values(WIDTH);
        for (std::size_t i = 0; i < WIDTH; ++i) {
            values[i] = spreads_[i] * (0.6f * common_[i] + 0.6f * topic[i] + own * noise[i]);
        }
        return normalised(std::move(values));
    }

    // `base` moved a little: a near-copy, or a question about that chunk.
    std::vector<float> near(const float* base, float distance, std::mt19937& random) const {
        const std::vector<float> noise = unit(random);
        std::vector<float> values(WIDTH);
        for (std::size_t i = 0; i < WIDTH; ++i) values[i] = base[i] + distance * spreads_[i] * noise[i];
        return normalised(std::move(values));
    }

    static std::vector<float> normalised(std::vector<float> values) {
        double sum = 0;
        for (const float value : values) sum += static_cast<double>(value) * value;
        const auto scale = static_cast<float>(1.0 / std::sqrt(sum));
        for (float& value : values) value *= scale;
        return values;
    }

private:
    std::vector<float> common_;
    std::vector<float> spreads_;
};

std::string resource_of_chunk(std::size_t chunk) {
    return "r" + std::to_string((chunk / CHUNKS_PER_DOCUMENT) % RESOURCES);
}

// A brain's three folders of the twenty resources.
const std::vector<std::string> FOLDERS{"r3", "r8", "r15"};

bool in_folders(std::size_t chunk) {
    const std::string resource = resource_of_chunk(chunk);
    return std::find(FOLDERS.begin(), FOLDERS.end(), resource) != FOLDERS.end();
}

// The same vectors for the same count on every run.
void generate(std::size_t count, std::vector<float>& vectors, std::vector<std::vector<float>>& queries) {
    std::mt19937 random(42);
    const EmbeddingShape shape(random);
    std::vector<std::vector<float>> topics(std::max<std::size_t>(8, count / CHUNKS_PER_TOPIC));
    for (auto& topic : topics) topic = shape.unit(random);
    std::uniform_real_distribution<float> uniform;
    vectors.resize(count * WIDTH);
    for (std::size_t i = 0; i < count; ++i) {
        std::vector<float> values;
        if (i > 0 && uniform(random) < 0.05f) {
            values = shape.near(&vectors[(random() % i) * WIDTH], 0.05f, random);
        } else {
            values = shape.text(topics[(i / CHUNKS_PER_DOCUMENT) % topics.size()], 0.55f, random);
        }
        std::copy(values.begin(), values.end(), vectors.begin() + static_cast<std::ptrdiff_t>(i * WIDTH));
    }
    for (std::size_t q = 0; q < QUERIES; ++q) {
        const std::size_t chunk = random() % count;
        switch (q % 5) {
            case 0:
            case 1:
                queries.push_back(shape.near(&vectors[chunk * WIDTH], 0.35f, random));
                break;
            case 2:
                queries.push_back(shape.near(&vectors[chunk * WIDTH], 0.05f, random));
                break;
            case 3:
                queries.push_back(shape.text(topics[random() % topics.size()], 0.3f, random));
                break;
            default:
                queries.push_back(shape.unit(random));
                break;
        }
    }
}

// ------------------------------------------------ the corpus

std::size_t available_memory() {
    std::ifstream meminfo("/proc/meminfo");
    std::string name;
    std::size_t kibibytes = 0;
    while (meminfo >> name) {
        if (name == "MemAvailable:" && meminfo >> kibibytes) return kibibytes * 1024;
        meminfo.ignore(1 << 12, '\n');
    }
    return 0;
}

fs::path corpus_folder() {
    if (const char* kept = std::getenv("QUILLORA_BENCH_DIR"); kept != nullptr && *kept != '\0') return kept;
    return fs::current_path() / ("quillora-bench-" + std::to_string(::getpid()));
}

bool corpus_kept() {
    const char* kept = std::getenv("QUILLORA_BENCH_DIR");
    return kept != nullptr && *kept != '\0';
}

std::int64_t stored_chunks(const fs::path& file) {
    sqlite3* db = nullptr;
    std::int64_t rows = -1;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM document_chunks", -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            rows = sqlite3_column_int64(statement, 0);
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return rows;
}

// One database file of `count` chunks, and the same vectors in memory.
struct Corpus {
    std::size_t count = 0;
    fs::path file;
    std::unique_ptr<Database> db;
    std::vector<float> vectors;
    std::vector<float> squared_norms;
    std::vector<std::vector<float>> queries;
    std::size_t next_query = 0;

    explicit Corpus(std::size_t chunks) : count(chunks) {
        const fs::path folder = corpus_folder();
        fs::create_directories(folder);
        file = folder / ("vectors-" + std::string(CORPUS_VERSION) + "-" + std::to_string(count) + ".db");
        generate(count, vectors, queries);
        squared_norms.resize(count);
        for (std::size_t i = 0; i < count; ++i)
            squared_norms[i] = vectors::dot(&vectors[i * WIDTH], &vectors[i * WIDTH], WIDTH);
        if (stored_chunks(file) != static_cast<std::int64_t>(count)) store();
        db = std::make_unique<Database>(file.string());
        // Loads what the chunk store's searches of every chunk use.
        DocumentChunkRepository(*db).search(queries[0], LIMIT);
    }

    ~Corpus() {
        db.reset();
        if (!corpus_kept()) {
            std::error_code error;
            fs::remove(file, error);
            fs::remove(fs::path(file.string() + "-journal"), error);
            fs::remove(file.parent_path(), error);  // when empty
        }
    }

    void store() {
        std::error_code error;
        fs::remove(file, error);
        Database fresh(file.string());
        fresh.initialize_schema();
        fresh.conn().run([&](Operation& op) {
            for (std::size_t i = 0; i < count; ++i) {
                op.execute(INSERT, {"chunk-" + std::to_string(i), resource_of_chunk(i), "/docs/file.md",
                                    static_cast<std::int64_t>(i % CHUNKS_PER_DOCUMENT), 0, 1000, "text",
                                    blob_of(&vectors[i * WIDTH]), nullptr, "2024-01-01T00:00:00"});
            }
        });
    }

    const std::vector<float>& query() { return queries[next_query++ % queries.size()]; }

    // The exact answer: every chunk (or the folders' chunks) measured with
    // the distance arithmetic of the search. Chunk i has rowid i + 1.
    std::vector<vectors::Neighbour> exact(const std::vector<float>& query, int limit, bool folders_only) const {
        vectors::NearestRows best(static_cast<std::size_t>(limit));
        const float query_norm = vectors::dot(query.data(), query.data(), WIDTH);
        for (std::size_t i = 0; i < count; ++i) {
            if (folders_only && !in_folders(i)) continue;
            const auto distance = vectors::cosine_distance(vectors::dot(query.data(), &vectors[i * WIDTH], WIDTH),
                                                           query_norm, squared_norms[i]);
            if (distance) best.offer(*distance, static_cast<std::int64_t>(i + 1));
        }
        return best.take();
    }
};

// Whether a corpus of `count` chunks fits on the disk and in memory now;
// the reason when not.
std::optional<std::string> lacking_room(std::size_t count) {
    const fs::path folder = corpus_folder();
    fs::create_directories(folder);
    const fs::path file = folder / ("vectors-" + std::string(CORPUS_VERSION) + "-" + std::to_string(count) + ".db");
    const bool stored = stored_chunks(file) == static_cast<std::int64_t>(count);
    const std::uintmax_t disk_needed = stored ? 0 : count * FILE_BYTES_PER_CHUNK + SPARE_DISK_BYTES;
    const std::uintmax_t disk_free = fs::space(folder).available;
    if (disk_free < disk_needed) {
        return "skipped: " + std::to_string(count) + " chunks need " + std::to_string(disk_needed >> 20) +
               " MiB of disk, " + std::to_string(disk_free >> 20) + " MiB are free in " + folder.string();
    }
    // The floats of the baseline, and a float copy the search may keep.
    const std::size_t memory_needed = 2 * count * VECTOR_BYTES + SPARE_MEMORY_BYTES;
    if (available_memory() < memory_needed) {
        return "skipped: " + std::to_string(count) + " chunks need " + std::to_string(memory_needed >> 20) +
               " MiB of memory, " + std::to_string(available_memory() >> 20) + " MiB are available";
    }
    return std::nullopt;
}

// One corpus in memory at a time; the benchmarks of one size run together.
Corpus* corpus(benchmark::State& state) {
    static std::unique_ptr<Corpus> current;
    static std::map<std::size_t, std::string> lacking;
    const auto count = static_cast<std::size_t>(state.range(0));
    if (current && current->count == count) return current.get();
    current.reset();
    if (!lacking.contains(count)) {
        if (const auto reason = lacking_room(count)) lacking[count] = *reason;
    }
    if (const auto found = lacking.find(count); found != lacking.end()) {
        state.SkipWithError(found->second.c_str());
        return nullptr;
    }
    current = std::make_unique<Corpus>(count);
    return current.get();
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Baseline seconds per iteration by benchmark family and corpus size.
std::map<std::pair<std::string, std::size_t>, double> baselines;

void report_against(benchmark::State& state, const std::string& family, std::size_t count, double seconds,
                    const std::string& counter) {
    const auto found = baselines.find({family, count});
    if (found != baselines.end() && found->second > 0) state.counters[counter] = seconds / found->second;
}

template <class Body>
double seconds_per_iteration(benchmark::State& state, Body body) {
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) body();
    return state.iterations() > 0 ? seconds_since(start) / static_cast<double>(state.iterations()) : 0.0;
}

// ------------------------------------------------ searches

void BM_baseline_plain_scan(benchmark::State& state) {
    Corpus* data = corpus(state);
    if (data == nullptr) return;
    baselines[{"scan", data->count}] =
        seconds_per_iteration(state, [&] { benchmark::DoNotOptimize(data->exact(data->query(), LIMIT, false)); });
}

void BM_vector_top_k(benchmark::State& state) {
    Corpus* data = corpus(state);
    if (data == nullptr) return;
    report_against(state, "scan", data->count,
                   seconds_per_iteration(state,
                                         [&] {
                                             const Blob query = blob_of(data->query().data());
                                             const auto rows = data->db->conn().run([&](Operation& op) {
                                                 return op.execute(TOP_K, {query, LIMIT}).fetch_all();
                                             });
                                             if (rows.size() != LIMIT) state.SkipWithError("wrong number of hits");
                                         }),
                   "x_plain_scan");
}

void BM_chunk_search_statement(benchmark::State& state) {
    Corpus* data = corpus(state);
    if (data == nullptr) return;
    report_against(state, "scan", data->count,
                   seconds_per_iteration(state,
                                         [&] {
                                             const Blob query = blob_of(data->query().data());
                                             const auto rows = data->db->conn().run([&](Operation& op) {
                                                 return op.execute(SEARCH, {query, query, LIMIT}).fetch_all();
                                             });
                                             if (rows.size() != LIMIT) state.SkipWithError("wrong number of hits");
                                         }),
                   "x_plain_scan");
}

void BM_repository_search(benchmark::State& state) {
    Corpus* data = corpus(state);
    if (data == nullptr) return;
    DocumentChunkRepository chunks(*data->db);
    report_against(state, "scan", data->count,
                   seconds_per_iteration(state,
                                         [&] {
                                             if (chunks.search(data->query(), LIMIT).size() != LIMIT)
                                                 state.SkipWithError("wrong number of hits");
                                         }),
                   "x_plain_scan");
}

// As the file-search tool searches: three folders of twenty, limit 30.
void BM_repository_search_of_folders(benchmark::State& state) {
    Corpus* data = corpus(state);
    if (data == nullptr) return;
    DocumentChunkRepository chunks(*data->db);
    report_against(
        state, "scan", data->count,
        seconds_per_iteration(state,
                              [&] {
                                  if (chunks.search(data->query(), FOLDER_LIMIT, FOLDERS).size() != FOLDER_LIMIT) {
                                      state.SkipWithError("wrong number of hits");
                                  }
                              }),
        "x_plain_scan");
}

// ------------------------------------------------ agreement with the exact search

// Whether the hits are the exact answer: the same chunks in the same order
// with the same similarities.
bool same_answer(const std::vector<ScoredChunk>& hits, const std::vector<vectors::Neighbour>& exact) {
    if (hits.size() != exact.size()) return false;
    for (std::size_t i = 0; i < hits.size(); ++i) {
        if (hits[i].chunk.id != "chunk-" + std::to_string(exact[i].id - 1)) return false;
        if (hits[i].similarity != 1.0 - exact[i].distance) return false;
    }
    return true;
}

// How many hits carry 1 minus their chunk's exact distance.
std::size_t exact_similarities(const Corpus& data, const std::vector<float>& query,
                               const std::vector<ScoredChunk>& hits) {
    const float query_norm = vectors::dot(query.data(), query.data(), WIDTH);
    std::size_t exact = 0;
    for (const ScoredChunk& hit : hits) {
        const std::size_t chunk = std::stoul(hit.chunk.id.substr(6));
        const auto distance = vectors::cosine_distance(vectors::dot(query.data(), &data.vectors[chunk * WIDTH], WIDTH),
                                                       query_norm, data.squared_norms[chunk]);
        if (distance && hit.similarity == 1.0 - *distance) ++exact;
    }
    return exact;
}

void BM_agreement_with_exact_search(benchmark::State& state) {
    Corpus* data = corpus(state);
    if (data == nullptr) return;
    DocumentChunkRepository chunks(*data->db);
    double every_chunk = 0, folders = 0, exact_hits = 0, hits = 0;
    for (auto _ : state) {
        every_chunk = folders = exact_hits = hits = 0;
        for (const std::vector<float>& query : data->queries) {
            const auto found = chunks.search(query, LIMIT);
            const auto found_in_folders = chunks.search(query, FOLDER_LIMIT, FOLDERS);
            every_chunk += same_answer(found, data->exact(query, LIMIT, false)) ? 1 : 0;
            folders += same_answer(found_in_folders, data->exact(query, FOLDER_LIMIT, true)) ? 1 : 0;
            exact_hits += static_cast<double>(exact_similarities(*data, query, found) +
                                              exact_similarities(*data, query, found_in_folders));
            hits += static_cast<double>(found.size() + found_in_folders.size());
        }
    }
    const auto queries = static_cast<double>(data->queries.size());
    state.counters["agree_every_chunk"] = every_chunk / queries;
    state.counters["agree_folders"] = folders / queries;
    state.counters["exact_similarities"] = hits > 0 ? exact_hits / hits : 0.0;
}

// ------------------------------------------------ the first search after opening

void report_memory(benchmark::State& state, std::size_t chunks, std::size_t peak_growth, std::size_t kept) {
    const double vector_bytes = static_cast<double>(chunks * VECTOR_BYTES);
    state.counters["peak_growth_MiB"] = static_cast<double>(peak_growth) / (1024.0 * 1024.0);
    state.counters["peak_x_vector_bytes"] = static_cast<double>(peak_growth) / vector_bytes;
    state.counters["kept_MiB"] = static_cast<double>(kept) / (1024.0 * 1024.0);
    state.counters["kept_bytes_per_chunk"] = static_cast<double>(kept) / static_cast<double>(chunks);
    state.counters["kept_x_vector_bytes"] = static_cast<double>(kept) / vector_bytes;
}

// Runs `open_and_read(path)` on the corpus's file once per iteration and
// reports its peak memory growth and what stays resident while its result
// lives, for `chunks` chunks read; returns the seconds per iteration.
template <class OpenAndRead>
double time_opening(benchmark::State& state, const Corpus& data, std::size_t chunks, OpenAndRead open_and_read) {
    const std::string path = data.file.string();
    double total = 0;
    std::size_t peak_growth = 0;
    std::size_t kept = 0;
    for (auto _ : state) {
        const std::size_t before = quillora::bench::PeakMemory::resident();
        const quillora::bench::PeakMemory memory;
        const auto start = std::chrono::steady_clock::now();
        const auto result = open_and_read(path);
        const double seconds = seconds_since(start);
        peak_growth = std::max(peak_growth, memory.growth());
        const std::size_t after = quillora::bench::PeakMemory::resident();
        kept = std::max(kept, after > before ? after - before : 0);
        state.SetIterationTime(seconds);
        total += seconds;
    }
    report_memory(state, chunks, peak_growth, kept);
    return total / static_cast<double>(state.iterations());
}

// The rows as the bare engine reads them into arrays sized from the row
// count, and its connection, closed once measured as the chunk store's is.
struct SizedArrays {
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db{nullptr, sqlite3_close};
    std::unique_ptr<float[]> vectors;
    std::unique_ptr<std::int64_t[]> rowids;
    std::size_t rows = 0;
};

// The bare engine reads every row's rowid and vector into arrays sized from
// the row count: what loading every vector cannot do faster.
void BM_baseline_read_rows_into_sized_arrays(benchmark::State& state) {
    Corpus* data = corpus(state);
    if (data == nullptr) return;
    baselines[{"first search", data->count}] = time_opening(state, *data, data->count, [&](const std::string& path) {
        SizedArrays arrays;
        sqlite3* db = nullptr;
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        arrays.db.reset(db);
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, "SELECT count(*) FROM document_chunks", -1, &statement, nullptr);
        sqlite3_step(statement);
        const auto rows = static_cast<std::size_t>(sqlite3_column_int64(statement, 0));
        sqlite3_finalize(statement);
        arrays.vectors = std::make_unique_for_overwrite<float[]>(rows * WIDTH);
        arrays.rowids = std::make_unique_for_overwrite<std::int64_t[]>(rows);
        sqlite3_prepare_v2(db, "SELECT rowid, embedding FROM document_chunks", -1, &statement, nullptr);
        while (sqlite3_step(statement) == SQLITE_ROW && arrays.rows < rows) {
            arrays.rowids[arrays.rows] = sqlite3_column_int64(statement, 0);
            std::memcpy(&arrays.vectors[arrays.rows * WIDTH], sqlite3_column_blob(statement, 1),
                        static_cast<std::size_t>(sqlite3_column_bytes(statement, 1)));
            ++arrays.rows;
        }
        sqlite3_finalize(statement);
        if (arrays.rows != data->count) state.SkipWithError("wrong number of rows");
        return arrays;
    });
}

// Opening the file again and searching every chunk once through the chunk store.
void BM_first_search_after_opening(benchmark::State& state) {
    Corpus* data = corpus(state);
    if (data == nullptr) return;
    const std::vector<float> query = data->queries[1];
    const double seconds = time_opening(state, *data, data->count, [&](const std::string& path) {
        auto reopened = std::make_unique<Database>(path);
        if (DocumentChunkRepository(*reopened).search(query, LIMIT).size() != LIMIT) {
            state.SkipWithError("wrong number of hits");
        }
        return reopened;
    });
    report_against(state, "first search", data->count, seconds, "x_read_rows");
}

// Opening the file again and searching a brain's folders once, as the
// first question of a conversation does.
void BM_first_search_of_folders_after_opening(benchmark::State& state) {
    Corpus* data = corpus(state);
    if (data == nullptr) return;
    std::size_t folder_chunks = 0;
    for (std::size_t i = 0; i < data->count; ++i) folder_chunks += in_folders(i) ? 1 : 0;
    const std::vector<float> query = data->queries[1];
    const double seconds = time_opening(state, *data, folder_chunks, [&](const std::string& path) {
        auto reopened = std::make_unique<Database>(path);
        if (DocumentChunkRepository(*reopened).search(query, FOLDER_LIMIT, FOLDERS).size() != FOLDER_LIMIT) {
            state.SkipWithError("wrong number of hits");
        }
        return reopened;
    });
    report_against(state, "first search", data->count, seconds, "x_read_rows");
}

// ------------------------------------------------ memory released when unused

// The resident size as the process holds it, without asking the allocator
// to hand anything back.
std::size_t plain_resident() {
    std::ifstream status("/proc/self/status");
    std::string name;
    std::size_t kibibytes = 0;
    while (status >> name) {
        if (name == "VmRSS:" && status >> kibibytes) return kibibytes * 1024;
        status.ignore(1 << 12, '\n');
    }
    return 0;
}

// The vector functions on an engine connection of their own, their turns
// taken under a mutex, with a short release time so that the benchmark sees
// a brain's folders loaded by a search and dropped once no search needs them.
class ReleasingVectors {
public:
    ReleasingVectors(const std::string& path, std::chrono::milliseconds release_after) {
        sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
        functions_ = std::make_unique<VectorFunctions>(
            db_, [this](const std::function<void()>& work) { within_turn(work); }, release_after);
    }
    ~ReleasingVectors() {
        functions_.reset();
        sqlite3_close(db_);
    }
    ReleasingVectors(const ReleasingVectors&) = delete;
    ReleasingVectors& operator=(const ReleasingVectors&) = delete;

    std::size_t search_folders(const std::vector<float>& query) {
        VectorQuery search{.index_name = "idx_chunks_embedding",
                           .vector = query,
                           .k = FOLDER_LIMIT,
                           .group_column = "resource_id",
                           .kept_groups = FOLDERS};
        std::optional<quillora::database::VectorScan> scan;
        within_turn([&] { scan.emplace(functions_->scan(search)); });
        return scan->nearest().size();
    }
    std::size_t loaded_rows() {
        std::size_t rows = 0;
        within_turn([&] { rows = functions_->loaded_rows(); });
        return rows;
    }
    // What the index counts as its own.
    std::size_t resident_bytes() {
        std::size_t bytes = 0;
        within_turn([&] { bytes = functions_->resident_bytes(); });
        return bytes;
    }

private:
    void within_turn(const std::function<void()>& work) {
        if (owner_.load() == std::this_thread::get_id()) return work();
        const std::lock_guard lock(turn_);
        owner_ = std::this_thread::get_id();
        struct Release {
            std::atomic<std::thread::id>& owner;
            ~Release() { owner = std::thread::id{}; }
        } release{owner_};
        work();
    }

    sqlite3* db_ = nullptr;
    std::mutex turn_;
    std::atomic<std::thread::id> owner_{};
    std::unique_ptr<VectorFunctions> functions_;
};

// A brain's folders searched once, then no search: how much the process
// holds while they are loaded and how much of it goes once they are dropped,
// as the process holds it and after the allocator was asked to hand back
// what it holds free. What stays is mostly the engine's page cache of the
// connection.
void BM_memory_released_when_unused(benchmark::State& state) {
    Corpus* data = corpus(state);
    if (data == nullptr) return;
    std::size_t folder_chunks = 0;
    for (std::size_t i = 0; i < data->count; ++i) folder_chunks += in_folders(i) ? 1 : 0;
    double loaded = 0, index_bytes = 0, left = 0, left_trimmed = 0, seconds_to_release = 0;
    for (auto _ : state) {
        malloc_trim(0);
        const std::size_t before = plain_resident();
        ReleasingVectors vectors(data->file.string(), std::chrono::seconds(1));
        if (vectors.search_folders(data->queries[1]) != FOLDER_LIMIT) state.SkipWithError("wrong number of hits");
        loaded = static_cast<double>(plain_resident()) - static_cast<double>(before);
        index_bytes = static_cast<double>(vectors.resident_bytes());
        const auto searched = std::chrono::steady_clock::now();
        while (vectors.loaded_rows() != 0 && seconds_since(searched) < 60) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        seconds_to_release = seconds_since(searched);
        if (vectors.loaded_rows() != 0) state.SkipWithError("the folders were not released");
        // The releasing thread hands the freed memory back just after it
        // dropped the rows.
        const auto released = std::chrono::steady_clock::now();
        while (static_cast<double>(plain_resident()) - static_cast<double>(before) > loaded - index_bytes / 2 &&
               seconds_since(released) < 2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        left = static_cast<double>(plain_resident()) - static_cast<double>(before);
        malloc_trim(0);
        left_trimmed = static_cast<double>(plain_resident()) - static_cast<double>(before);
    }
    constexpr double MEBIBYTE = 1024.0 * 1024.0;
    state.counters["folder_chunks"] = static_cast<double>(folder_chunks);
    state.counters["loaded_MiB"] = loaded / MEBIBYTE;
    state.counters["loaded_bytes_per_chunk"] = loaded / static_cast<double>(folder_chunks);
    state.counters["index_bytes_per_chunk"] = index_bytes / static_cast<double>(folder_chunks);
    state.counters["after_release_MiB"] = left / MEBIBYTE;
    state.counters["after_release_trimmed_MiB"] = left_trimmed / MEBIBYTE;
    state.counters["seconds_to_release"] = seconds_to_release;
}

// ------------------------------------------------ a write while questions search

// One insert operation (its commit included) of a chunk, as the main thread
// would run it, with `searchers` question threads searching a brain's
// folders through the chunk store without pause.
void insert_with_searchers(benchmark::State& state, int searchers) {
    Corpus* data = corpus(state);
    if (data == nullptr) return;
    std::atomic<bool> running = true;
    std::vector<std::thread> threads;
    for (int i = 0; i < searchers; ++i) {
        threads.emplace_back([&, i] {
            DocumentChunkRepository chunks(*data->db);
            for (std::size_t q = static_cast<std::size_t>(i); running; ++q) {
                chunks.search(data->queries[q % data->queries.size()], FOLDER_LIMIT, FOLDERS);
            }
        });
    }
    const std::vector<float> vector = data->queries[2];
    const Blob blob = blob_of(vector.data());
    std::vector<double> samples;
    for (auto _ : state) {
        const std::string id = "inserted-" + std::to_string(searchers) + "-" + std::to_string(samples.size());
        const auto start = std::chrono::steady_clock::now();
        data->db->conn().run([&](Operation& op) {
            op.execute(INSERT, {id, "r3", "/docs/new.md", 0, 0, 10, "text", blob, nullptr, "2024-01-01T00:00:00"});
        });
        const double seconds = seconds_since(start);
        samples.push_back(seconds);
        state.SetIterationTime(seconds);
        // Inserts come a few milliseconds apart, as transcript lines do.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    running = false;
    for (auto& thread : threads) thread.join();
    data->db->conn().run([](Operation& op) { op.execute("DELETE FROM document_chunks WHERE id LIKE 'inserted-%'"); });
    std::sort(samples.begin(), samples.end());
    const auto p99 = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(samples.size()))) - 1;
    state.counters["p99_ms"] = samples[p99] * 1000.0;
    state.counters["longest_ms"] = samples.back() * 1000.0;
}

void BM_baseline_insert_alone(benchmark::State& state) { insert_with_searchers(state, 0); }
void BM_insert_while_one_thread_searches(benchmark::State& state) { insert_with_searchers(state, 1); }
void BM_insert_while_three_threads_search(benchmark::State& state) { insert_with_searchers(state, 3); }

// The benchmarks of one corpus size run together, so that each corpus is
// built once.
void register_benchmarks(std::int64_t size) {
    using Function = void (*)(benchmark::State&);
    const auto add = [size](const char* name, Function function) {
        return benchmark::RegisterBenchmark(name, function)->Arg(size)->Unit(benchmark::kMillisecond);
    };
    const int openings = size >= 1000000 ? 3 : 5;
    add("BM_baseline_plain_scan", BM_baseline_plain_scan);
    add("BM_vector_top_k", BM_vector_top_k);
    add("BM_chunk_search_statement", BM_chunk_search_statement);
    add("BM_repository_search", BM_repository_search);
    add("BM_repository_search_of_folders", BM_repository_search_of_folders);
    add("BM_agreement_with_exact_search", BM_agreement_with_exact_search)->Iterations(1);
    add("BM_baseline_read_rows_into_sized_arrays", BM_baseline_read_rows_into_sized_arrays)
        ->UseManualTime()
        ->Iterations(openings);
    add("BM_first_search_after_opening", BM_first_search_after_opening)->UseManualTime()->Iterations(openings);
    add("BM_first_search_of_folders_after_opening", BM_first_search_of_folders_after_opening)
        ->UseManualTime()
        ->Iterations(openings);
    add("BM_memory_released_when_unused", BM_memory_released_when_unused)->Iterations(1);
    add("BM_baseline_insert_alone", BM_baseline_insert_alone)->UseManualTime()->Iterations(300);
    add("BM_insert_while_one_thread_searches", BM_insert_while_one_thread_searches)->UseManualTime()->Iterations(300);
    add("BM_insert_while_three_threads_search", BM_insert_while_three_threads_search)->UseManualTime()->Iterations(300);
}

}  // namespace

int main(int argc, char** argv) {
    register_benchmarks(10000);
    register_benchmarks(100000);
    register_benchmarks(1000000);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
