#include "ui/threads/embedder_load_thread.h"

#include "services/embeddings/embedder.h"
#include "support/embedding_model.h"
#include "support/temp_home.h"
#include "support/test_files.h"

#include <QSignalSpy>
#include <QtTest>

#include <memory>

using quillora::Embedder;
using quillora::EmbedderHandle;
using quillora::EmbedderLoader;
using quillora::testing::TempHome;

class TestEmbedderLoadThread : public QObject {
    Q_OBJECT

private slots:
    // A held load counts as running from the moment it is asked for, so
    // whoever needs the model waits; it starts on release.
    void a_held_load_is_waited_for_and_starts_on_release() {
        TempHome home;
        quillora::testing::install_embedding_model(Embedder::get_model_dir());
        EmbedderLoader loader;
        QSignalSpy finished(&loader, &EmbedderLoader::load_finished);
        loader.hold();
        loader.load();
        QVERIFY(loader.is_loading());
        const EmbedderHandle handle = loader.handle();
        QVERIFY(handle.is_loading());
        std::vector<std::shared_ptr<const Embedder>> used;
        loader.when_loaded(&loader, [&](std::shared_ptr<const Embedder> model) { used.push_back(std::move(model)); });
        QCoreApplication::processEvents();
        QVERIFY(used.empty());
        QVERIFY(finished.isEmpty());

        loader.release();
        QVERIFY(finished.wait(20000));
        QCOMPARE(finished.at(0).at(0).toBool(), true);
        QVERIFY(loader.embedder());
        QCOMPARE(used, (std::vector<std::shared_ptr<const Embedder>>{loader.embedder()}));
        QCOMPARE(handle.get(), loader.embedder());
        QVERIFY(!loader.handle().is_loading());
        QVERIFY(!loader.load_failed());

        // Loaded: asked again, nothing loads, and a ready-callback runs at once.
        loader.load();
        QVERIFY(!loader.is_loading());
        loader.when_loaded(&loader, [&](std::shared_ptr<const Embedder> model) { used.push_back(std::move(model)); });
        QCOMPARE(used.size(), std::size_t(2));
    }

    // A model file that cannot be loaded leaves no model, says why, and
    // lets whoever waited go on without it.
    void a_model_that_cannot_be_loaded_ends_the_load_without_a_model() {
        TempHome home;
        quillora::testing::write_file(Embedder::model_path(), "half an archive");
        EmbedderLoader loader;
        QSignalSpy finished(&loader, &EmbedderLoader::load_finished);
        loader.load();
        const EmbedderHandle handle = loader.handle();
        QVERIFY(finished.wait(20000));
        QCOMPARE(finished.at(0).at(0).toBool(), false);
        QVERIFY(!loader.embedder());
        QVERIFY(!handle.get());
        QVERIFY(loader.load_failed());
        QVERIFY(!loader.load_error().empty());

        // The next load starts afresh and, with a model there, loads it.
        quillora::testing::install_embedding_model(Embedder::get_model_dir());
        loader.load();
        QVERIFY(!loader.load_failed());
        QVERIFY(finished.wait(20000));
        QCOMPARE(finished.at(1).at(0).toBool(), true);
        QVERIFY(loader.embedder());
    }
};

QTEST_MAIN(TestEmbedderLoadThread)
#include "test_embedder_load_thread.moc"
