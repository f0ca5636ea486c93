#include "ui/threads/index_threads.h"

#include "core/error.h"
#include "core/failure_hook.h"
#include "core/text.h"
#include "services/database/rag_service.h"
#include "services/embeddings/embedder.h"
#include "services/embeddings/embedding_runtime.h"
#include "support/embedding_model.h"
#include "support/pdf_fixtures.h"
#include "support/temp_database.h"
#include "support/test_files.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
namespace testing = quillora::testing;
using quillora::EstimateThread;
using quillora::FileScanner;
using quillora::IndexThread;
using quillora::Json;
using quillora::Resource;

Q_DECLARE_METATYPE(std::string)

using quillora::testing::write_file;
using quillora::testing::write_pdf;

namespace {

using Progress = std::tuple<std::string, std::int64_t, std::int64_t>;
using Totals = std::tuple<std::int64_t, std::int64_t, std::int64_t>;

// What one index run told its owner, as it arrived on the GUI thread.
struct IndexRun {
    std::vector<Progress> progress;
    std::optional<Totals> completed;
    bool cancelled = false;
    std::optional<std::string> failure;
    std::vector<std::string> order;  // signal names in arrival order
};

// One stored chunk, as the run left it in the database.
struct StoredChunk {
    std::string filepath;
    std::int64_t chunk_index;
    std::int64_t start_char;
    std::int64_t end_char;
    std::string text;
    std::optional<std::string> source_meta;
};

std::string repeated(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

const std::string padded_text = "\n\n   Padded words stay inside their blanks   \n\n";

// Counts the failures that reach the process's failure handler while it lives.
class FailureCount {
public:
    FailureCount() {
        previous_ = quillora::set_failure_handler([this](std::exception_ptr) { ++count_; });
    }
    ~FailureCount() { quillora::set_failure_handler(std::move(previous_)); }
    int count() const { return count_.load(); }

private:
    quillora::FailureHandler previous_;
    std::atomic<int> count_{0};
};

}  // namespace

class TestIndexThreads : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void estimate_reports_the_scanners_size_count_and_paths_data();
    void estimate_reports_the_scanners_size_count_and_paths();
    void estimate_of_a_folder_with_an_unreadable_gitignore_reports_failure_data();
    void estimate_of_a_folder_with_an_unreadable_gitignore_reports_failure();
    void index_reports_each_file_then_the_totals();
    void blank_segments_are_skipped_and_kept_ones_reach_the_store_untrimmed();
    void empty_path_list_completes_at_once_even_when_cancelled();
    void cancel_is_noticed_at_the_next_file_boundary_data();
    void cancel_is_noticed_at_the_next_file_boundary();
    void cancel_deletes_only_the_resources_chunks();
    void file_that_fails_reports_failure_and_stops_the_run_data();
    void file_that_fails_reports_failure_and_stops_the_run();
    void embedding_failure_reports_failure_and_stores_nothing();
    void index_without_an_embedder_reports_failure_and_touches_nothing();
    void second_run_leaves_no_duplicate_chunks();
    void second_run_drops_chunks_of_files_no_longer_listed();
    void the_run_keeps_its_embedder_loaded_after_every_other_owner_let_go();
    void a_session_for_indexing_gives_the_models_own_vectors();
    void a_run_whose_model_file_went_indexes_with_the_loaded_model();
    void many_small_files_are_each_begun_stored_and_stopped_in_turn_data();
    void many_small_files_are_each_begun_stored_and_stopped_in_turn();
    void stored_vectors_are_each_chunks_own_embedding_data();
    void stored_vectors_are_each_chunks_own_embedding();

private:
    // The folder the tests index: five files, six chunks in all.
    void write_folder();
    std::string file(const std::string& name) const { return (folder_ / name).string(); }
    std::vector<std::string> folder_paths() const;
    std::int64_t folder_bytes() const;

    std::unique_ptr<IndexThread> index_thread(const std::string& resource_id, std::vector<std::string> paths);
    // Starts the thread and waits for it; `on_file` runs on the worker thread
    // as each file begins, before the file is read.
    IndexRun run(IndexThread& thread, const std::function<void(std::int64_t position)>& on_file = {});
    IndexRun index(const std::string& resource_id, std::vector<std::string> paths);

    std::vector<StoredChunk> stored_chunks(const std::string& resource_id);
    std::int64_t stored_chunk_count(const std::string& resource_id);
    // Each stored chunk's text and vector, in file and chunk order.
    std::vector<std::pair<std::string, std::vector<float>>> stored_vectors(const std::string& resource_id);

    std::unique_ptr<testing::TempDatabase> database_;
    std::unique_ptr<QTemporaryDir> dir_;
    fs::path folder_;
};

void TestIndexThreads::init() {
    database_ = std::make_unique<testing::TempDatabase>();
    testing::install_embedding_model(quillora::Embedder::get_model_dir());
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    folder_ = fs::path(dir_->path().toStdString()) / "notes";
    fs::create_directories(folder_);
    write_folder();
}

void TestIndexThreads::cleanup() {
    dir_.reset();
    database_.reset();
}

void TestIndexThreads::write_folder() {
    write_file(folder_ / "alpha.txt", "Alpha notes about the quarterly plan.\n");
    // No sentence ends in it, so it is cut into 0..1000 and 800..1500.
    write_file(folder_ / "long.md", repeated("abcdefghij", 150));
    write_file(folder_ / "blank.txt", "  \n\t \n  ");
    write_pdf(folder_ / "pages.pdf", {"First page text", "", "Third page text"});
    write_file(folder_ / "padded.txt", padded_text);
}

std::vector<std::string> TestIndexThreads::folder_paths() const {
    return {file("alpha.txt"), file("long.md"), file("blank.txt"), file("pages.pdf"), file("padded.txt")};
}

std::int64_t TestIndexThreads::folder_bytes() const {
    std::int64_t total = 0;
    for (const auto& path : folder_paths()) total += static_cast<std::int64_t>(fs::file_size(path));
    return total;
}

std::unique_ptr<IndexThread> TestIndexThreads::index_thread(const std::string& resource_id,
                                                            std::vector<std::string> paths) {
    Resource resource{.id = resource_id, .resource_type = quillora::ResourceType::FOLDER, .path = folder_.string()};
    return std::make_unique<IndexThread>(std::move(resource), std::move(paths),
                                         std::make_shared<const quillora::Embedder>(), FileScanner(),
                                         std::make_unique<quillora::database::RAGService>(database_->db()));
}

IndexRun TestIndexThreads::run(IndexThread& thread, const std::function<void(std::int64_t)>& on_file) {
    IndexRun log;
    QObject receiver;  // lives on this (the GUI) thread, so every signal is queued to it
    connect(&thread, &IndexThread::file_progress, &receiver,
            [&](const std::string& name, std::int64_t position, std::int64_t total) {
                log.progress.emplace_back(name, position, total);
                log.order.push_back("file_progress");
            });
    connect(&thread, &IndexThread::complete, &receiver,
            [&](std::int64_t bytes, std::int64_t files, std::int64_t chunks) {
                log.completed = Totals{bytes, files, chunks};
                log.order.push_back("complete");
            });
    connect(&thread, &IndexThread::cancelled, &receiver, [&] {
        log.cancelled = true;
        log.order.push_back("cancelled");
    });
    connect(&thread, &IndexThread::failed, &receiver, [&](const std::string& message) {
        log.failure = message;
        log.order.push_back("failed");
    });
    if (on_file) {
        connect(
            &thread, &IndexThread::file_progress, &thread,
            [&](const std::string&, std::int64_t position, std::int64_t) { on_file(position); }, Qt::DirectConnection);
    }
    thread.start();
    if (!thread.wait(QDeadlineTimer(120000))) qFatal("the index run did not end");
    QCoreApplication::sendPostedEvents(&receiver);
    return log;
}

IndexRun TestIndexThreads::index(const std::string& resource_id, std::vector<std::string> paths) {
    auto thread = index_thread(resource_id, std::move(paths));
    return run(*thread);
}

std::vector<StoredChunk> TestIndexThreads::stored_chunks(const std::string& resource_id) {
    return database_->conn().run([&](quillora::database::Operation& op) {
        std::vector<StoredChunk> chunks;
        op.execute(
            "SELECT filepath, chunk_index, start_char, end_char, text, source_meta FROM document_chunks "
            "WHERE resource_id = ? ORDER BY filepath, chunk_index",
            {resource_id});
        for (const auto& row : op.fetch_all()) {
            chunks.push_back({row[0].as_text(), row[1].as_integer(), row[2].as_integer(), row[3].as_integer(),
                              row[4].as_text(), row[5].as_optional_text()});
        }
        return chunks;
    });
}

std::vector<std::pair<std::string, std::vector<float>>> TestIndexThreads::stored_vectors(
    const std::string& resource_id) {
    return database_->conn().run([&](quillora::database::Operation& op) {
        std::vector<std::pair<std::string, std::vector<float>>> vectors;
        op.execute("SELECT text, embedding FROM document_chunks WHERE resource_id = ? ORDER BY filepath, chunk_index",
                   {resource_id});
        for (const auto& row : op.fetch_all()) {
            const auto& bytes = row[1].as_blob().bytes;
            std::vector<float> vector(bytes.size() / sizeof(float));
            std::memcpy(vector.data(), bytes.data(), vector.size() * sizeof(float));
            vectors.emplace_back(row[0].as_text(), std::move(vector));
        }
        return vectors;
    });
}

std::int64_t TestIndexThreads::stored_chunk_count(const std::string& resource_id) {
    return static_cast<std::int64_t>(stored_chunks(resource_id).size());
}

void TestIndexThreads::estimate_reports_the_scanners_size_count_and_paths_data() {
    QTest::addColumn<std::string>("folder");
    QTest::newRow("folder with files") << std::string("notes");
    QTest::newRow("missing folder") << std::string("missing");
}

void TestIndexThreads::estimate_reports_the_scanners_size_count_and_paths() {
    QFETCH(std::string, folder);
    const std::string path = (folder_.parent_path() / folder).string();
    const quillora::FolderEstimate expected = FileScanner().estimate_folder_size(path);

    EstimateThread thread(path, FileScanner());
    std::optional<quillora::FolderEstimate> reported;
    QObject receiver;
    connect(&thread, &EstimateThread::complete, &receiver,
            [&](std::int64_t bytes, std::int64_t count, const std::vector<std::string>& paths) {
                reported = quillora::FolderEstimate{bytes, count, paths};
            });
    thread.start();
    QVERIFY(thread.wait(QDeadlineTimer(60000)));
    QCoreApplication::sendPostedEvents(&receiver);

    QVERIFY(reported.has_value());
    QVERIFY(*reported == expected);
    if (folder == "notes") {
        QCOMPARE(reported->file_count, std::int64_t(5));
        QCOMPARE(reported->total_bytes, folder_bytes());
        const auto paths = folder_paths();
        QCOMPARE(std::set<std::string>(reported->files.begin(), reported->files.end()),
                 std::set<std::string>(paths.begin(), paths.end()));
    } else {
        QCOMPARE(reported->file_count, std::int64_t(0));
        QCOMPARE(reported->total_bytes, std::int64_t(0));
        QVERIFY(reported->files.empty());
    }
}

void TestIndexThreads::estimate_of_a_folder_with_an_unreadable_gitignore_reports_failure_data() {
    QTest::addColumn<std::string>("folder");
    QTest::newRow("the folder's own") << std::string();
    QTest::newRow("a subfolder's") << std::string("drafts");
}

void TestIndexThreads::estimate_of_a_folder_with_an_unreadable_gitignore_reports_failure() {
    QFETCH(std::string, folder);
    const fs::path where = folder_ / folder;
    fs::create_directories(where);
    // A regular file that every read refuses with an I/O error, whoever runs the test.
    fs::create_symlink("/proc/self/mem", where / ".gitignore");

    FailureCount failures;
    EstimateThread thread(folder_.string(), FileScanner());
    std::optional<std::string> failure;
    bool completed = false;
    QObject receiver;
    connect(&thread, &EstimateThread::complete, &receiver,
            [&](std::int64_t, std::int64_t, const std::vector<std::string>&) { completed = true; });
    connect(&thread, &EstimateThread::failed, &receiver, [&](const std::string& message) { failure = message; });
    thread.start();
    QVERIFY(thread.wait(QDeadlineTimer(60000)));
    QCoreApplication::sendPostedEvents(&receiver);

    QVERIFY(!completed);
    QVERIFY(failure.has_value());
    QVERIFY2(failure->find(".gitignore") != std::string::npos, failure->c_str());
    // The owner shows it; no crash report carries the user's folder.
    QCOMPARE(failures.count(), 0);
}

void TestIndexThreads::index_reports_each_file_then_the_totals() {
    const IndexRun log = index("folder-1", folder_paths());

    const std::vector<Progress> expected_progress = {
        {"alpha.txt", 1, 5}, {"long.md", 2, 5}, {"blank.txt", 3, 5}, {"pages.pdf", 4, 5}, {"padded.txt", 5, 5}};
    QVERIFY(log.progress == expected_progress);
    QVERIFY(log.completed.has_value());
    // The blank file still counts as a file and by its size.
    QCOMPARE(*log.completed, (Totals{folder_bytes(), 5, 6}));
    QCOMPARE(log.order.back(), std::string("complete"));
    QCOMPARE(log.order.size(), std::size_t(6));
    QVERIFY(!log.cancelled);
    QVERIFY(!log.failure.has_value());
    QCOMPARE(stored_chunk_count("folder-1"), std::int64_t(6));
}

void TestIndexThreads::blank_segments_are_skipped_and_kept_ones_reach_the_store_untrimmed() {
    const IndexRun log = index("folder-1", folder_paths());
    QVERIFY(log.completed.has_value());

    std::vector<StoredChunk> pdf;
    std::vector<StoredChunk> padded;
    for (const auto& chunk : stored_chunks("folder-1")) {
        QVERIFY(chunk.filepath != file("blank.txt"));
        if (chunk.filepath == file("pages.pdf")) pdf.push_back(chunk);
        if (chunk.filepath == file("padded.txt")) padded.push_back(chunk);
    }

    // The blank middle page gives no chunk and takes no chunk number.
    QCOMPARE(pdf.size(), std::size_t(2));
    QCOMPARE(pdf[0].chunk_index, std::int64_t(0));
    QCOMPARE(pdf[1].chunk_index, std::int64_t(1));
    QVERIFY(pdf[0].text.find("First page text") != std::string::npos);
    QVERIFY(pdf[1].text.find("Third page text") != std::string::npos);
    QVERIFY(quillora::json::loads(pdf[0].source_meta.value()) == (Json{{"page", 1}}));
    QVERIFY(quillora::json::loads(pdf[1].source_meta.value()) == (Json{{"page", 3}}));

    // The window covers the blanks around the words; only the chunk text is trimmed.
    QCOMPARE(padded.size(), std::size_t(1));
    QCOMPARE(padded[0].start_char, std::int64_t(0));
    QCOMPARE(padded[0].end_char, static_cast<std::int64_t>(quillora::text::length(padded_text)));
    QCOMPARE(padded[0].text, quillora::text::strip(padded_text));
}

void TestIndexThreads::empty_path_list_completes_at_once_even_when_cancelled() {
    auto thread = index_thread("folder-1", {});
    thread->cancel();
    const IndexRun log = run(*thread);

    QVERIFY(log.progress.empty());
    QVERIFY(!log.cancelled);
    QCOMPARE(log.completed, (std::optional<Totals>(Totals{0, 0, 0})));
}

void TestIndexThreads::cancel_is_noticed_at_the_next_file_boundary_data() {
    QTest::addColumn<std::int64_t>("cancel_during");  // 0: before the run starts
    QTest::addColumn<std::int64_t>("files_begun");
    QTest::addColumn<bool>("completes");

    QTest::newRow("before the first file") << std::int64_t(0) << std::int64_t(0) << false;
    QTest::newRow("during the first file") << std::int64_t(1) << std::int64_t(1) << false;
    QTest::newRow("during a middle file") << std::int64_t(3) << std::int64_t(3) << false;
    QTest::newRow("during the last file") << std::int64_t(5) << std::int64_t(5) << true;
}

void TestIndexThreads::cancel_is_noticed_at_the_next_file_boundary() {
    QFETCH(std::int64_t, cancel_during);
    QFETCH(std::int64_t, files_begun);
    QFETCH(bool, completes);

    // An earlier run's chunks are there to be removed too.
    QVERIFY(index("folder-1", folder_paths()).completed.has_value());
    QCOMPARE(stored_chunk_count("folder-1"), std::int64_t(6));

    auto thread = index_thread("folder-1", folder_paths());
    if (cancel_during == 0) thread->cancel();
    const IndexRun log = run(*thread, [&](std::int64_t position) {
        if (position == cancel_during) thread->cancel();
    });

    QCOMPARE(static_cast<std::int64_t>(log.progress.size()), files_begun);
    QVERIFY(!log.failure.has_value());
    if (completes) {
        QVERIFY(!log.cancelled);
        QCOMPARE(log.completed, (std::optional<Totals>(Totals{folder_bytes(), 5, 6})));
        QCOMPARE(stored_chunk_count("folder-1"), std::int64_t(6));
    } else {
        QVERIFY(log.cancelled);
        QVERIFY(!log.completed.has_value());
        QCOMPARE(log.order.back(), std::string("cancelled"));
        QCOMPARE(stored_chunk_count("folder-1"), std::int64_t(0));
    }
}

void TestIndexThreads::cancel_deletes_only_the_resources_chunks() {
    QVERIFY(index("folder-2", {file("alpha.txt"), file("long.md")}).completed.has_value());

    auto thread = index_thread("folder-1", folder_paths());
    const IndexRun log = run(*thread, [&](std::int64_t position) {
        if (position == 2) thread->cancel();
    });

    QVERIFY(log.cancelled);
    QCOMPARE(stored_chunk_count("folder-1"), std::int64_t(0));
    QCOMPARE(stored_chunk_count("folder-2"), std::int64_t(3));
}

void TestIndexThreads::file_that_fails_reports_failure_and_stops_the_run_data() {
    QTest::addColumn<std::string>("name");
    QTest::addColumn<std::string>("content");  // empty: the file is gone since the estimate

    QTest::newRow("a PDF that is not one") << std::string("report.pdf") << std::string("just text, not a PDF");
    QTest::newRow("a file removed since the estimate") << std::string("removed.txt") << std::string();
}

void TestIndexThreads::file_that_fails_reports_failure_and_stops_the_run() {
    QFETCH(std::string, name);
    QFETCH(std::string, content);
    if (!content.empty()) write_file(folder_ / name, content);

    FailureCount failures;
    const IndexRun log = index("folder-1", {file("alpha.txt"), file(name), file("long.md")});

    const std::vector<Progress> expected_progress = {{"alpha.txt", 1, 3}, {name, 2, 3}};
    QVERIFY(log.progress == expected_progress);
    QVERIFY(log.failure.has_value());
    QVERIFY(!log.failure->empty());
    QCOMPARE(log.order.back(), std::string("failed"));
    QVERIFY(!log.completed.has_value());
    QVERIFY(!log.cancelled);
    // The owner hears of it; it is the run's result, not a fault of the program.
    QCOMPARE(failures.count(), 0);
    // The file finished before the failure keeps its chunk.
    const auto chunks = stored_chunks("folder-1");
    QCOMPARE(chunks.size(), std::size_t(1));
    QCOMPARE(chunks[0].filepath, file("alpha.txt"));
}

void TestIndexThreads::embedding_failure_reports_failure_and_stores_nothing() {
    testing::install_embedding_model(quillora::Embedder::get_model_dir(), testing::THREE_OUTPUT_MODEL);

    const IndexRun log = index("folder-1", folder_paths());

    QCOMPARE(log.progress.size(), std::size_t(1));
    QVERIFY(log.failure.has_value());
    QVERIFY(!log.failure->empty());
    QVERIFY(!log.completed.has_value());
    QCOMPARE(stored_chunk_count("folder-1"), std::int64_t(0));
}

void TestIndexThreads::index_without_an_embedder_reports_failure_and_touches_nothing() {
    QVERIFY(index("folder-1", folder_paths()).completed.has_value());
    const auto before = stored_chunks("folder-1");

    FailureCount failures;
    Resource resource{.id = "folder-1", .resource_type = quillora::ResourceType::FOLDER, .path = folder_.string()};
    IndexThread thread(resource, folder_paths(), nullptr, FileScanner(),
                       std::make_unique<quillora::database::RAGService>(database_->db()));
    const IndexRun log = run(thread);

    QCOMPARE(log.order, std::vector<std::string>{"failed"});
    QCOMPARE(log.failure,
             std::optional<std::string>("The embedding model is not loaded, so the folder cannot be indexed"));
    QCOMPARE(failures.count(), 0);
    QCOMPARE(stored_chunks("folder-1").size(), before.size());
}

void TestIndexThreads::second_run_leaves_no_duplicate_chunks() {
    QVERIFY(index("folder-1", folder_paths()).completed.has_value());
    const auto first = stored_chunks("folder-1");

    const IndexRun again = index("folder-1", folder_paths());
    QCOMPARE(again.completed, (std::optional<Totals>(Totals{folder_bytes(), 5, 6})));

    const auto second = stored_chunks("folder-1");
    QCOMPARE(second.size(), first.size());
    std::set<std::pair<std::string, std::int64_t>> positions;
    for (const auto& chunk : second) positions.emplace(chunk.filepath, chunk.chunk_index);
    QCOMPARE(positions.size(), second.size());
}

void TestIndexThreads::second_run_drops_chunks_of_files_no_longer_listed() {
    QVERIFY(index("folder-1", folder_paths()).completed.has_value());
    fs::remove(folder_ / "long.md");

    const IndexRun again = index("folder-1", {file("alpha.txt"), file("pages.pdf")});
    QVERIFY(again.completed.has_value());

    std::set<std::string> files;
    for (const auto& chunk : stored_chunks("folder-1")) files.insert(chunk.filepath);
    QCOMPARE(files, (std::set<std::string>{file("alpha.txt"), file("pages.pdf")}));
    QCOMPARE(stored_chunk_count("folder-1"), std::int64_t(3));
}

void TestIndexThreads::the_run_keeps_its_embedder_loaded_after_every_other_owner_let_go() {
    auto embedder = std::make_shared<const quillora::Embedder>();
    const std::weak_ptr<const quillora::Embedder> watched = embedder;
    Resource resource{.id = "folder-1", .resource_type = quillora::ResourceType::FOLDER, .path = folder_.string()};
    auto thread = std::make_unique<IndexThread>(std::move(resource), folder_paths(), std::move(embedder), FileScanner(),
                                                std::make_unique<quillora::database::RAGService>(database_->db()));
    // What the application does when it loads the model again mid-run.
    const IndexRun log = run(*thread, [&](std::int64_t) { QVERIFY(!watched.expired()); });
    QCOMPARE(log.completed, (std::optional<Totals>(Totals{folder_bytes(), 5, 6})));
    QVERIFY(!watched.expired());
    thread.reset();
    QVERIFY(watched.expired());
}

void TestIndexThreads::a_session_for_indexing_gives_the_models_own_vectors() {
    const auto embedder = std::make_shared<const quillora::Embedder>();
    std::shared_ptr<const quillora::Embedder> indexing =
        embedder->for_use(quillora::embedding_runtime::SessionUse::INDEXING);
    QVERIFY(indexing != nullptr && indexing != embedder);
    // Runs at the same time share the session; once none holds it, it closes.
    QCOMPARE(embedder->for_use(quillora::embedding_runtime::SessionUse::INDEXING), indexing);
    const std::weak_ptr<const quillora::Embedder> shared = indexing;
    for (const std::string text : {"a chunk", "another chunk, somewhat longer than the first one", "é ✓"}) {
        const std::vector<float> own = embedder->embed(text, false);
        const std::vector<float> other = indexing->embed(text, false);
        QCOMPARE(other.size(), own.size());
        for (std::size_t i = 0; i < own.size(); ++i) QVERIFY(std::abs(own[i] - other[i]) <= 1e-5f);
    }
    indexing.reset();
    QVERIFY(shared.expired());
}

void TestIndexThreads::a_run_whose_model_file_went_indexes_with_the_loaded_model() {
    auto embedder = std::make_shared<const quillora::Embedder>();
    fs::remove(quillora::Embedder::model_path());
    QVERIFY_THROWS_EXCEPTION(quillora::Error, embedder->for_use(quillora::embedding_runtime::SessionUse::INDEXING));
    Resource resource{.id = "folder-1", .resource_type = quillora::ResourceType::FOLDER, .path = folder_.string()};
    IndexThread thread(std::move(resource), folder_paths(), std::move(embedder), FileScanner(),
                       std::make_unique<quillora::database::RAGService>(database_->db()));
    const IndexRun log = run(thread);
    QCOMPARE(log.completed, (std::optional<Totals>(Totals{folder_bytes(), 5, 6})));
    QCOMPARE(stored_chunk_count("folder-1"), std::int64_t(6));
}

void TestIndexThreads::many_small_files_are_each_begun_stored_and_stopped_in_turn_data() {
    QTest::addColumn<QString>("event");  // what happens at file 21 of 40
    QTest::addColumn<std::int64_t>("files_begun");
    QTest::addColumn<std::int64_t>("files_stored");
    QTest::newRow("nothing: all are indexed") << QString("none") << std::int64_t(40) << std::int64_t(40);
    QTest::newRow("a cancel during it") << QString("cancel") << std::int64_t(21) << std::int64_t(0);
    QTest::newRow("it was removed since the estimate") << QString("removed") << std::int64_t(21) << std::int64_t(20);
}

// Small files share runs of the model, yet each is begun, stored and
// counted in its turn, a cancel is noticed before the next file and a file
// that fails stops the run after the files before it are stored.
void TestIndexThreads::many_small_files_are_each_begun_stored_and_stopped_in_turn() {
    QFETCH(QString, event);
    QFETCH(std::int64_t, files_begun);
    QFETCH(std::int64_t, files_stored);
    testing::install_embedding_model(quillora::Embedder::get_model_dir(), testing::BATCHED_MODEL);
    std::vector<std::string> paths;
    std::vector<Progress> expected_progress;
    for (int i = 1; i <= 40; ++i) {
        const std::string name = "note" + std::to_string(i) + ".txt";
        if (!(event == "removed" && i == 21))
            write_file(folder_ / name, "Note " + std::to_string(i) + repeated(" words", i));
        paths.push_back(file(name));
        if (i <= files_begun) expected_progress.emplace_back(name, i, 40);
    }
    auto thread = index_thread("folder-1", paths);
    const IndexRun log = run(*thread, [&](std::int64_t position) {
        if (event == "cancel" && position == 21) thread->cancel();
    });

    QVERIFY(log.progress == expected_progress);
    QCOMPARE(log.cancelled, event == "cancel");
    QCOMPARE(log.failure.has_value(), event == "removed");
    QCOMPARE(log.completed.has_value(), event == "none");
    const auto stored = stored_vectors("folder-1");
    QCOMPARE(static_cast<std::int64_t>(stored.size()), files_stored);
    const quillora::Embedder embedder;
    for (std::int64_t i = 0; i < files_stored; ++i) {
        const auto& [text, vector] = stored[static_cast<std::size_t>(i)];
        const std::vector<float> alone = embedder.embed(text, false);
        for (std::size_t k = 0; k < alone.size(); ++k) QVERIFY(std::abs(vector[k] - alone[k]) <= 1e-5f);
    }
}

void TestIndexThreads::stored_vectors_are_each_chunks_own_embedding_data() {
    QTest::addColumn<std::string>("model");
    QTest::newRow("one chunk per run") << std::string(testing::TWO_OUTPUT_MODEL);
    QTest::newRow("a file's chunks in padded runs") << std::string(testing::BATCHED_MODEL);
}

// However the run groups a file's chunks for the model, every chunk is
// stored once, in order, with the vector it has as a document by itself.
void TestIndexThreads::stored_vectors_are_each_chunks_own_embedding() {
    QFETCH(std::string, model);
    testing::install_embedding_model(quillora::Embedder::get_model_dir(), model);
    std::string sentences;
    for (int i = 0; sentences.size() < 4500; ++i)
        sentences += "Sentence " + std::to_string(i) + repeated(" word", i % 13) + ". ";
    write_file(folder_ / "sentences.txt", sentences);
    std::vector<std::string> paths = folder_paths();
    paths.push_back(file("sentences.txt"));

    const IndexRun log = index("folder-1", paths);
    QVERIFY(log.completed.has_value());

    const quillora::Embedder embedder;
    const auto stored = stored_vectors("folder-1");
    std::size_t expected_count = 0;
    for (const auto& chunk : stored_chunks("folder-1")) {
        QCOMPARE(stored[expected_count].first, chunk.text);
        ++expected_count;
    }
    QCOMPARE(stored.size(), expected_count);
    QVERIFY(stored.size() > 10);
    for (const auto& [text, vector] : stored) {
        const std::vector<float> alone = embedder.embed(text, false);
        QCOMPARE(vector.size(), alone.size());
        for (std::size_t i = 0; i < alone.size(); ++i) QVERIFY(std::abs(vector[i] - alone[i]) <= 1e-5f);
    }
}

QTEST_MAIN(TestIndexThreads)
#include "test_index_threads.moc"
