#include "ui/folder_indexer.h"

#include "services/embeddings/embedder.h"
#include "support/brain_pages.h"
#include "support/embedding_model.h"
#include "support/http_test_server.h"
#include "support/test_files.h"
#include "support/zip_builder.h"
#include "ui/widgets/brain_edit_view.h"

#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QtTest>

#include <memory>

namespace fs = std::filesystem;
using quillora::Brain;
using quillora::BrainEditView;
using quillora::FolderIndexer;
using quillora::IndexStatus;
using quillora::Resource;
using quillora::testing::HttpTestServer;
using quillora::testing::ScriptedResponse;

namespace {

const char* MODEL_PATH = "/embeddinggemma-onnx.zip";

// The tiny model as the model address serves it: tokenizer and model at the archive's root.
std::string model_archive() {
    const fs::path models = quillora::testing::test_models_dir();
    return quillora::testing::make_zip(
        {{"tokenizer.json", quillora::testing::read_file(models / quillora::testing::TINY_TOKENIZER)},
         {"onnx/model_q4.onnx", quillora::testing::read_file(models / quillora::testing::TWO_OUTPUT_MODEL)}});
}

// An archive whose model file is no model.
std::string damaged_archive() {
    const std::vector<quillora::testing::ZipMember> members{{.name = "tokenizer.json", .data = "{}"},
                                                            {.name = "onnx/model_q4.onnx", .data = "not a model"}};
    return quillora::testing::make_zip(members);
}

// The editor on a fresh data folder, seeing every progress line it shows.
struct Indexing : quillora::testing::BrainPages {
    BrainEditView view{temp.db(), indexer};
    std::map<std::string, QStringList> progress_shown;  // folder id: the row's texts, in order

    Indexing() {
        // Connected after the page, so the row already shows the line.
        QObject::connect(&indexer, &FolderIndexer::file_progress, &view, [this](const QString& id, qint64, qint64) {
            for (auto* row : view.resource_rows())
                if (row->resource.id == id.toStdString())
                    progress_shown[row->resource.id] << row->_status_label->text();
        });
    }

    // Attaches the folder through the page's "+ Add folder"; its resource.
    Resource attach(const Brain& brain, const fs::path& folder) {
        if (!view.brain() || view.brain()->id != brain.id) view.load_brain(QString::fromStdString(brain.id));
        dialogs->answer(QString::fromStdString(folder.string()));
        view._add_folder();
        for (const Resource& resource : resources.get_by_brain(brain.id))
            if (resource.path == folder.string()) return resource;
        throw std::runtime_error("the folder was not attached");
    }

    QString row_status(const std::string& resource_id) const {
        for (auto* row : view.resource_rows())
            if (row->resource.id == resource_id) return row->_status_label->text();
        return "(no row)";
    }

    std::int64_t chunk_count(const std::string& resource_id) { return chunks.count_by_resource(resource_id); }
};

std::map<std::string, std::string> numbered_files(int count, const std::string& prefix = "note") {
    std::map<std::string, std::string> files;
    for (int i = 0; i < count; ++i) {
        files[prefix + std::to_string(1000 + i) + ".txt"] = "Note number " + std::to_string(i) + " about the plan.";
    }
    return files;
}

std::int64_t total_size(const fs::path& folder) {
    std::int64_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) total += static_cast<std::int64_t>(entry.file_size());
    return total;
}

}  // namespace

class TestFolderIndexer : public QObject {
    Q_OBJECT

    std::unique_ptr<HttpTestServer> server;

private slots:
    void initTestCase() {
        server = std::make_unique<HttpTestServer>();
        qputenv("QUILLORA_MODEL_URL", QByteArray::fromStdString(server->url(MODEL_PATH)));
    }

    void three_text_files_end_indexed_with_size_count_and_the_progress_shown() {
        Indexing indexing;
        indexing.install_model();
        const Brain brain = indexing.store_brain("Notes");
        const fs::path folder = indexing.folder("notes", numbered_files(3));
        const Resource resource = indexing.attach(brain, folder);
        QCOMPARE(indexing.row_status(resource.id), QString("Pending"));

        QVERIFY(indexing.wait_for_status(resource.id, IndexStatus::INDEXED));
        QCOMPARE(indexing.progress_shown[resource.id],
                 QStringList({"Scanning 1/3...", "Scanning 2/3...", "Scanning 3/3..."}));
        const Resource stored = *indexing.resources.get(resource.id);
        QCOMPARE(stored.file_count, std::optional<std::int64_t>(3));
        QCOMPARE(stored.size_bytes, std::optional<std::int64_t>(total_size(folder)));
        QVERIFY(stored.indexed_at);
        QVERIFY(!stored.index_error);
        QCOMPARE(indexing.chunk_count(resource.id), 3);
        QCOMPARE(indexing.row_status(resource.id), QString::fromUtf8("Ready \u00b7 3 files \u00b7 0.0 MB"));
    }

    void a_folder_reads_indexing_while_its_run_is_live() {
        Indexing indexing;
        indexing.install_model();
        const Brain brain = indexing.store_brain("Notes");
        const Resource resource = indexing.attach(brain, indexing.folder("notes", numbered_files(40)));
        std::vector<IndexStatus> seen;
        QObject::connect(&indexing.indexer, &FolderIndexer::file_progress, &indexing.view,
                         [&] { seen.push_back(indexing.status(resource.id)); });
        QVERIFY(indexing.wait_for_status(resource.id, IndexStatus::INDEXED));
        QVERIFY(!seen.empty());
        for (IndexStatus status : seen) QCOMPARE(status, IndexStatus::INDEXING);
    }

    void an_empty_folder_is_indexed_with_nothing_in_it() {
        Indexing indexing;
        indexing.install_model();
        const Brain brain = indexing.store_brain("Empty");
        const Resource resource = indexing.attach(brain, indexing.folder("empty", {}));
        QVERIFY(indexing.wait_for_status(resource.id, IndexStatus::INDEXED));
        const Resource stored = *indexing.resources.get(resource.id);
        QCOMPARE(stored.file_count, std::optional<std::int64_t>(0));
        QCOMPARE(stored.size_bytes, std::optional<std::int64_t>(0));
        QVERIFY(indexing.progress_shown[resource.id].isEmpty());
        QCOMPARE(indexing.row_status(resource.id), QString("Ready"));
    }

    void a_missing_model_is_downloaded_then_used() {
        Indexing indexing;
        const std::size_t requests_before = server->requests().size();
        server->add(ScriptedResponse{.status = 200, .path = MODEL_PATH}.send(model_archive()));
        const Brain brain = indexing.store_brain("Notes");
        const Resource resource = indexing.attach(brain, indexing.folder("notes", numbered_files(2)));
        QVERIFY(indexing.wait_for_status(resource.id, IndexStatus::INDEXED));
        QCOMPARE(server->requests().size(), requests_before + 1);
        QVERIFY(fs::exists(quillora::Embedder::model_path()));
        QCOMPARE(indexing.chunk_count(resource.id), 2);
    }

    void every_folder_waiting_for_the_model_starts_after_the_one_download() {
        Indexing indexing;
        const auto release = qScopeGuard([this] { server->release_stalls(); });
        const std::size_t requests_before = server->requests().size();
        server->add(ScriptedResponse{.status = 200, .path = MODEL_PATH, .stall_head = true}.send(model_archive()));
        const Brain brain = indexing.store_brain("Two");
        const Resource first = indexing.attach(brain, indexing.folder("first", numbered_files(2, "a")));
        const Resource second = indexing.attach(brain, indexing.folder("second", numbered_files(3, "b")));
        QTRY_COMPARE_WITH_TIMEOUT(server->requests().size(), requests_before + 1, 20000);
        // Both estimates are in and wait; neither asks for a download of its own.
        QTest::qWait(300);
        QCOMPARE(server->requests().size(), requests_before + 1);
        QCOMPARE(indexing.status(first.id), IndexStatus::PENDING);
        QCOMPARE(indexing.row_status(second.id), QString("Pending"));
        server->release_stalls();
        QVERIFY(indexing.wait_for_status(first.id, IndexStatus::INDEXED));
        QVERIFY(indexing.wait_for_status(second.id, IndexStatus::INDEXED));
        QCOMPARE(indexing.chunk_count(first.id), 2);
        QCOMPARE(indexing.chunk_count(second.id), 3);
    }

    void a_failing_download_fails_the_waiting_folders() {
        Indexing indexing;
        server->add(ScriptedResponse{.status = 503, .path = MODEL_PATH}.send("busy"));
        const Brain brain = indexing.store_brain("Notes");
        const Resource first = indexing.attach(brain, indexing.folder("first", numbered_files(1, "a")));
        const Resource second = indexing.attach(brain, indexing.folder("second", numbered_files(1, "b")));
        QVERIFY(indexing.wait_for_status(first.id, IndexStatus::FAILED));
        QVERIFY(indexing.wait_for_status(second.id, IndexStatus::FAILED));
        const Resource stored = *indexing.resources.get(first.id);
        QVERIFY(stored.index_error);
        QVERIFY2(
            QString::fromStdString(*stored.index_error).startsWith("The embedding model could not be downloaded: "),
            stored.index_error->c_str());
        QCOMPARE(indexing.row_status(first.id), QString("Failed"));

        // A failed folder is not run again by loading its brain.
        const std::size_t requests = server->requests().size();
        indexing.view.load_brain(QString::fromStdString(brain.id));
        QVERIFY(!FolderIndexer::is_live(first.id));
        QTest::qWait(200);
        QCOMPARE(server->requests().size(), requests);
        QCOMPARE(indexing.status(first.id), IndexStatus::FAILED);
    }

    void a_damaged_model_is_downloaded_again_and_one_still_damaged_fails_the_folders_data() {
        QTest::addColumn<bool>("archive_damaged");
        QTest::newRow("a good archive") << false;
        QTest::newRow("a damaged archive") << true;
    }
    void a_damaged_model_is_downloaded_again_and_one_still_damaged_fails_the_folders() {
        QFETCH(bool, archive_damaged);
        Indexing indexing;
        quillora::testing::write_file(quillora::Embedder::model_path(), "half an archive");
        server->add(ScriptedResponse{.status = 200, .path = MODEL_PATH}.send(archive_damaged ? damaged_archive()
                                                                                             : model_archive()));
        const Brain brain = indexing.store_brain("Notes");
        const Resource resource = indexing.attach(brain, indexing.folder("notes", numbered_files(2)));
        const IndexStatus ending = archive_damaged ? IndexStatus::FAILED : IndexStatus::INDEXED;
        QVERIFY(indexing.wait_for_status(resource.id, ending));
        if (archive_damaged) {
            QVERIFY(QString::fromStdString(*indexing.resources.get(resource.id)->index_error)
                        .startsWith("The embedding model could not be loaded: "));
            QCOMPARE(indexing.chunk_count(resource.id), 0);
        } else {
            QCOMPARE(indexing.chunk_count(resource.id), 2);
        }
    }

    void a_failing_estimate_or_run_fails_the_folder_with_its_message_data() {
        QTest::addColumn<QString>("failure");
        QTest::newRow("estimate: an unreadable .gitignore") << "estimate";
        QTest::newRow("run: a PDF that is not one") << "run";
    }
    void a_failing_estimate_or_run_fails_the_folder_with_its_message() {
        QFETCH(QString, failure);
        Indexing indexing;
        indexing.install_model();
        const fs::path folder = indexing.folder("broken", numbered_files(2));
        if (failure == "estimate") {
            // A regular file that every read refuses, whoever runs the test.
            fs::create_symlink("/proc/self/mem", folder / ".gitignore");
        } else {
            quillora::testing::write_file(folder / "report.pdf", "just text, not a PDF");
        }
        const Brain brain = indexing.store_brain("Broken");
        const Resource resource = indexing.attach(brain, folder);
        QVERIFY(indexing.wait_for_status(resource.id, IndexStatus::FAILED));
        const Resource stored = *indexing.resources.get(resource.id);
        QVERIFY(stored.index_error && !stored.index_error->empty());
        QCOMPARE(indexing.row_status(resource.id), QString("Failed"));

        indexing.view.load_brain(QString::fromStdString(brain.id));
        QVERIFY(!FolderIndexer::is_live(resource.id));
        QCOMPARE(indexing.resources.get(resource.id)->index_error, stored.index_error);
    }

    void two_folders_run_at_once_each_with_its_own_progress() {
        Indexing indexing;
        indexing.install_model();
        const Brain brain = indexing.store_brain("Two");
        const Resource first = indexing.attach(brain, indexing.folder("first", numbered_files(30, "a")));
        const Resource second = indexing.attach(brain, indexing.folder("second", numbered_files(20, "b")));
        QVERIFY(FolderIndexer::is_live(first.id));
        QVERIFY(FolderIndexer::is_live(second.id));
        QVERIFY(indexing.wait_for_status(first.id, IndexStatus::INDEXED));
        QVERIFY(indexing.wait_for_status(second.id, IndexStatus::INDEXED));
        QCOMPARE(indexing.progress_shown[first.id].size(), 30);
        QCOMPARE(indexing.progress_shown[first.id].back(), QString("Scanning 30/30..."));
        QCOMPARE(indexing.progress_shown[second.id].size(), 20);
        QCOMPARE(indexing.progress_shown[second.id].back(), QString("Scanning 20/20..."));
        QCOMPARE(indexing.chunk_count(first.id), 30);
        QCOMPARE(indexing.chunk_count(second.id), 20);
    }

    void another_brain_loaded_mid_run_leaves_the_run_and_its_chunks_alone() {
        Indexing indexing;
        indexing.install_model();
        const Brain first_brain = indexing.store_brain("First");
        const Brain other_brain = indexing.store_brain("Other");
        const int files = 300;
        const Resource resource = indexing.attach(first_brain, indexing.folder("many", numbered_files(files)));

        // At the run's first file: show the other brain, then the first again.
        bool switched = false;
        bool live_on_return = false;
        QString shown_on_return;
        QObject::connect(&indexing.indexer, &FolderIndexer::file_progress, &indexing.view,
                         [&](const QString&, qint64 current, qint64) {
                             if (switched || current < 2) return;
                             switched = true;
                             indexing.view.load_brain(QString::fromStdString(other_brain.id));
                             QCOMPARE(indexing.row_status(resource.id), QString("(no row)"));
                             indexing.view.load_brain(QString::fromStdString(first_brain.id));
                             live_on_return = FolderIndexer::is_live(resource.id);
                             shown_on_return = indexing.row_status(resource.id);
                         });
        QVERIFY(indexing.wait_for_status(resource.id, IndexStatus::INDEXED, 120000));
        QVERIFY(switched);
        QVERIFY2(live_on_return, "the run ended before the test could switch brains");
        QVERIFY2(shown_on_return.startsWith("Scanning "), qPrintable(shown_on_return));
        // Every file's chunk is there: the reload deleted none of them.
        QCOMPARE(indexing.chunk_count(resource.id), files);
        QCOMPARE(indexing.resources.get(resource.id)->file_count, std::optional<std::int64_t>(files));
    }

    void a_run_cut_short_by_an_earlier_process_is_indexed_again_at_the_next_start() {
        Indexing indexing;
        indexing.install_model();
        const Brain brain = indexing.store_brain("Interrupted");
        const fs::path folder = indexing.folder("notes", numbered_files(3));
        const Resource resource = indexing.store_folder(brain, folder, IndexStatus::INDEXING);
        // A chunk the earlier run stored, of a file that is gone by now.
        indexing.chunks.create(quillora::DocumentChunk{.resource_id = resource.id,
                                                       .filepath = (folder / "gone.txt").string(),
                                                       .text = "stale",
                                                       .embedding = std::vector<float>(768, 0.5f)});
        indexing.indexer.index_all_pending_folders();
        QVERIFY(FolderIndexer::is_live(resource.id));
        QCOMPARE(indexing.chunk_count(resource.id), 0);
        QVERIFY(indexing.wait_for_status(resource.id, IndexStatus::INDEXED));
        QCOMPARE(indexing.chunk_count(resource.id), 3);
        for (const auto& chunk : indexing.chunks.get_by_resource(resource.id)) QVERIFY(chunk.text != "stale");
    }

    void the_editor_indexes_a_brains_pending_and_interrupted_folders_on_load() {
        Indexing indexing;
        indexing.install_model();
        const Brain brain = indexing.store_brain("Wizard-made");
        const Resource pending =
            indexing.store_folder(brain, indexing.folder("docs", numbered_files(2, "d")), IndexStatus::PENDING);
        const Resource interrupted =
            indexing.store_folder(brain, indexing.folder("code", numbered_files(1, "c")), IndexStatus::INDEXING);
        const Resource failed =
            indexing.store_folder(brain, indexing.folder("bad", numbered_files(1, "x")), IndexStatus::FAILED);
        indexing.view.load_brain(QString::fromStdString(brain.id));
        QCOMPARE(indexing.row_status(interrupted.id), QString("Pending"));
        QVERIFY(!FolderIndexer::is_live(failed.id));
        QVERIFY(indexing.wait_for_status(pending.id, IndexStatus::INDEXED));
        QVERIFY(indexing.wait_for_status(interrupted.id, IndexStatus::INDEXED));
        QCOMPARE(indexing.status(failed.id), IndexStatus::FAILED);
        QCOMPARE(indexing.chunk_count(pending.id), 2);
    }

    void a_detached_folder_finishes_its_run_for_its_record() {
        Indexing indexing;
        indexing.install_model();
        const Brain brain = indexing.store_brain("Notes");
        const Resource resource = indexing.attach(brain, indexing.folder("notes", numbered_files(5)));
        indexing.view.resource_rows().front()->findChild<QPushButton*>()->click();
        QCOMPARE(indexing.row_status(resource.id), QString("(no row)"));
        QVERIFY(indexing.wait_for_status(resource.id, IndexStatus::INDEXED));
        QVERIFY(indexing.resources.get_by_brain(brain.id).empty());
    }
};

QTEST_MAIN(TestFolderIndexer)
#include "test_folder_indexer.moc"
