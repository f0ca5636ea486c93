// Indexing one folder of 2,000 small text files and 20 three-page PDFs with
// the tiny embedding model (or, with QUILLORA_BENCH_REAL_SIZE=1, the model of
// the real one's size of bench/real_size_model.h, one iteration each) and
// the real Gemma 3 tokenizer:
//   BM_editor_indexes_the_folder  end to end through the brain editor (estimate,
//                                 model load, run), files per second, and the
//                                 editor's worst event-loop stall while the
//                                 folder is estimated and indexed, apart from
//                                 the gap that ends when the run is marked
//                                 indexing (where the model was once loaded
//                                 on the main thread); beside it the time of
//                                 the attaching click itself;
//   BM_phases                     the same work phase by phase on one thread,
//                                 each phase's seconds and its share of their sum.
#include "real_size_model.h"
#include "services/database/rag_service.h"
#include "services/embeddings/embedder.h"
#include "services/embeddings/tokenizer/tokenizer.h"
#include "services/files/scanner.h"
#include "support/brain_pages.h"
#include "support/embedding_model.h"
#include "support/pdf_fixtures.h"
#include "support/reference_tokenizer.h"
#include "support/test_files.h"
#include "ui/folder_indexer.h"
#include "ui/widgets/brain_edit_view.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTest>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>

namespace {

namespace fs = std::filesystem;
namespace testing = quillora::testing;
using quillora::IndexStatus;
using Clock = std::chrono::steady_clock;

constexpr int TEXT_FILES = 2000;
constexpr int PDF_FILES = 20;

// Whether the folder is indexed with the model of the real one's size.
bool real_size() {
    const char* chosen = std::getenv("QUILLORA_BENCH_REAL_SIZE");
    return chosen != nullptr && std::string_view(chosen) == "1";
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A note of a few sentences, different in every file.
std::string note(int number) {
    std::string text = "Meeting note " + std::to_string(number) + ". ";
    for (int sentence = 0; sentence < 3 + number % 5; ++sentence) {
        text += "The team reviewed item " + std::to_string(number * 7 + sentence) +
                " and agreed to follow up with the customer before the next release. ";
    }
    return text;
}

struct Corpus {
    testing::BrainPages pages;
    fs::path folder;

    Corpus() {
        const fs::path model_dir = quillora::Embedder::get_model_dir();
        if (real_size()) {
            quillora::bench::install_real_size_model(model_dir, quillora::bench::chosen_token_table());
        } else {
            testing::install_embedding_model(model_dir, testing::TWO_OUTPUT_MODEL, false);
            fs::copy_file(testing::gemma3_definition(), model_dir / "tokenizer.json",
                          fs::copy_options::overwrite_existing);
        }
        folder = pages.temp.home().path() / "corpus";
        for (int i = 0; i < TEXT_FILES; ++i) {
            testing::write_file(folder / ("team" + std::to_string(i % 20)) / ("note" + std::to_string(i) + ".txt"),
                                note(i));
        }
        for (int i = 0; i < PDF_FILES; ++i) {
            fs::create_directories(folder / "reports");
            testing::write_pdf(folder / "reports" / ("report" + std::to_string(i) + ".pdf"),
                               {note(i), note(i + 1), note(i + 2)});
        }
    }
};

std::unique_ptr<Corpus> the_corpus;  // made by main, inside the application's life

Corpus& corpus() {
    if (!the_corpus) the_corpus = std::make_unique<Corpus>();
    return *the_corpus;
}

// Ticks the main thread's event loop every millisecond and keeps the longest
// gap between two ticks, apart from the gap that holds the model load.
class StallProbe : public QObject {
public:
    StallProbe() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(1);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
        clock_.start();
        timer_.start();
    }
    // The main thread is about to load the model: the gap now beginning is its.
    void model_load_begins() { loading_ = true; }

    double worst_stall_ms = 0;
    double model_load_ms = 0;

private:
    void tick() {
        const double gap = static_cast<double>(clock_.nsecsElapsed()) / 1e6;
        clock_.restart();
        if (loading_) {
            model_load_ms = std::max(model_load_ms, gap);
            loading_ = false;
        } else {
            worst_stall_ms = std::max(worst_stall_ms, gap);
        }
    }

    QTimer timer_;
    QElapsedTimer clock_;
    bool loading_ = false;
};

void BM_editor_indexes_the_folder(benchmark::State& state) {
    Corpus& data = corpus();
    quillora::BrainEditView editor(data.pages.temp.db(), data.pages.indexer);
    editor.resize(480, 580);
    editor.show();
    const quillora::Brain brain = data.pages.store_brain("Bench");
    editor.load_brain(QString::fromStdString(brain.id));
    std::int64_t files = 0;
    double worst_stall_ms = 0;  // over all iterations
    double model_load_ms = 0;
    double attach_ms = 0;
    double indexing_seconds = 0;
    for (auto _ : state) {
        // Only the page reads the database on the main thread while the run
        // goes: the benchmark waits for the indexer's signals, not by polling.
        std::unique_ptr<StallProbe> probe;
        std::string folder_id;
        bool ended = false;
        QEventLoop loop;
        const auto connection = QObject::connect(
            &data.pages.indexer, &quillora::FolderIndexer::status_changed, &loop, [&](const QString& id) {
                const IndexStatus status = data.pages.status(id.toStdString());
                if (status == IndexStatus::INDEXING && probe) probe->model_load_begins();
                if (status == IndexStatus::INDEXED || status == IndexStatus::FAILED) {
                    folder_id = id.toStdString();
                    ended = true;
                    loop.quit();
                }
            });
        const auto start = Clock::now();
        // The click on "+ Add folder": the folder is stored and listed, and its estimate starts.
        data.pages.dialogs->answer(QString::fromStdString(data.folder.string()));
        editor._add_folder();
        attach_ms = std::max(attach_ms, seconds_since(start) * 1000);
        probe = std::make_unique<StallProbe>();
        QTimer::singleShot(600000, &loop, &QEventLoop::quit);
        if (!ended) loop.exec();  // the program's own event loop, as the panel runs it
        if (!ended || data.pages.status(folder_id) != IndexStatus::INDEXED) {
            state.SkipWithError("the folder was not indexed");
            return;
        }
        state.SetIterationTime(seconds_since(start));
        indexing_seconds += seconds_since(start);
        QObject::disconnect(connection);
        files = *data.pages.resources.get(folder_id)->file_count;
        worst_stall_ms = std::max(worst_stall_ms, probe->worst_stall_ms);
        model_load_ms = std::max(model_load_ms, probe->model_load_ms);
    }
    state.counters["attach_ms"] = attach_ms;
    state.counters["worst_stall_ms"] = worst_stall_ms;
    state.counters["model_load_ms"] = model_load_ms;
    state.counters["files"] = static_cast<double>(files);
    state.counters["files_per_s"] =
        benchmark::Counter(static_cast<double>(files * state.iterations()), benchmark::Counter::kIsRate);
    state.counters["files_per_min"] = static_cast<double>(files * state.iterations()) * 60 / indexing_seconds;
}

void BM_phases(benchmark::State& state) {
    Corpus& data = corpus();
    const quillora::Embedder embedder;
    const auto tokenizer =
        quillora::tokenizer::Tokenizer::from_file(fs::path(quillora::Embedder::get_model_dir()) / "tokenizer.json");
    const quillora::FileScanner scanner;
    quillora::database::RAGService rag(data.pages.temp.db());
    const std::vector<float> stored_vector(768, 0.25f);
    for (auto _ : state) {
        auto start = Clock::now();
        const quillora::FolderEstimate estimate = scanner.estimate_folder_size(data.folder.string());
        const double scanning = seconds_since(start);

        start = Clock::now();
        std::vector<std::vector<quillora::TextSegment>> documents;
        for (const std::string& path : estimate.files) documents.push_back(scanner.extract_text_with_meta(path));
        const double extraction = seconds_since(start);

        std::vector<std::string> chunks;
        for (const auto& segments : documents)
            for (const auto& segment : segments)
                for (const auto& piece : quillora::database::RAGService::_chunk_text(
                         segment.text, quillora::database::RAGService::DEFAULT_CHUNK_SIZE,
                         quillora::database::RAGService::DEFAULT_CHUNK_OVERLAP))
                    chunks.push_back(piece.text);

        start = Clock::now();
        for (const std::string& chunk : chunks) benchmark::DoNotOptimize(tokenizer.encode(embedder.doc_prefix + chunk));
        const double tokenizing = seconds_since(start);

        start = Clock::now();
        for (const std::string& chunk : chunks) benchmark::DoNotOptimize(embedder.embed(chunk, false));
        const double model = std::max(0.0, seconds_since(start) - tokenizing);

        const std::string resource_id = quillora::generate_id();
        start = Clock::now();
        for (std::size_t i = 0; i < estimate.files.size(); ++i) {
            rag.index_text_with_meta(resource_id, estimate.files[i], documents[i],
                                     [&](const std::string&) { return stored_vector; });
        }
        const double database = seconds_since(start);
        rag.chunks().delete_by_resource(resource_id);

        const double total = scanning + extraction + tokenizing + model + database;
        state.SetIterationTime(total);
        state.counters["files"] = static_cast<double>(estimate.files.size());
        state.counters["chunks"] = static_cast<double>(chunks.size());
        state.counters["files_per_s"] = static_cast<double>(estimate.files.size()) / total;
        state.counters["scanning_share"] = scanning / total;
        state.counters["extraction_share"] = extraction / total;
        state.counters["tokenizing_share"] = tokenizing / total;
        state.counters["model_share"] = model / total;
        state.counters["database_share"] = database / total;
    }
}

BENCHMARK(BM_editor_indexes_the_folder)
    ->UseManualTime()
    ->Iterations(real_size() ? 1 : 3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_phases)->UseManualTime()->Iterations(real_size() ? 1 : 3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QUILLORA_MODEL_URL", "");  // the model is in place; nothing is downloaded
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    the_corpus.reset();
    return 0;
}
