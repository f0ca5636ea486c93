// The embedding runtime, the speech recogniser and the PDF reader are loaded
// when their work first runs. This program is built with all three looked
// for where nothing is: each of their works fails with a message naming what
// is missing, and the rest of the program goes on.
#include "core/error.h"
#include "platform/linux/pocketsphinx_speech.h"
#include "services/embeddings/embedder.h"
#include "services/files/scanner.h"
#include "support/embedding_model.h"
#include "support/temp_home.h"
#include "support/test_files.h"

#include <QTemporaryDir>
#include <QTest>

#include <dlfcn.h>

#include <mutex>
#include <string>

using quillora::Error;

namespace {

// Whether the loader would find the library by its usual name anyway.
bool installed_on_the_search_path(const char* name) {
    void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (library != nullptr) dlclose(library);
    return library != nullptr;
}

std::string message_of(auto&& work) {
    try {
        work();
    } catch (const Error& error) {
        return error.what();
    }
    return {};
}

}  // namespace

class TestMissingLibraries : public QObject {
    Q_OBJECT

private slots:
    void embedder_fails_naming_the_embedding_runtime();
    void pdf_fails_naming_the_pdf_reader_and_text_files_still_read();
    void recognition_task_reports_the_missing_recogniser();
};

void TestMissingLibraries::embedder_fails_naming_the_embedding_runtime() {
    if (installed_on_the_search_path("libonnxruntime.so.1")) QSKIP("an ONNX Runtime is installed on the loader's path");
    quillora::testing::TempHome home;
    quillora::testing::install_embedding_model(quillora::Embedder::get_model_dir());
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::string message = message_of([] { quillora::Embedder embedder; });
        QVERIFY2(message.find("cannot load the embedding runtime (ONNX Runtime)") != std::string::npos,
                 message.c_str());
        QVERIFY2(message.find("/nonexistent/libonnxruntime.so") != std::string::npos, message.c_str());
    }
}

void TestMissingLibraries::pdf_fails_naming_the_pdf_reader_and_text_files_still_read() {
    QTemporaryDir dir;
    const std::string pdf = dir.filePath(QStringLiteral("paper.pdf")).toStdString();
    const std::string notes = dir.filePath(QStringLiteral("notes.txt")).toStdString();
    quillora::testing::write_file(pdf, "%PDF-1.4\n");
    quillora::testing::write_file(notes, "still read\n");
    const quillora::FileScanner scanner;
    const std::string message = message_of([&] { scanner.extract_text_with_meta(pdf); });
    QVERIFY2(message.find("cannot load the PDF reader") != std::string::npos, message.c_str());
    QCOMPARE(scanner.extract_text(notes), std::string("still read\n"));
}

void TestMissingLibraries::recognition_task_reports_the_missing_recogniser() {
    const auto platform = quillora::platform::pocketsphinx::make_speech_platform();
    // Whether the recogniser exists is a question about its model, answered
    // without loading the library.
    const auto recognizer = platform->make_recognizer();
    if (!recognizer) QSKIP("the PocketSphinx model is not installed");
    QVERIFY(recognizer->is_available());

    std::mutex lock;
    std::string reported;
    const auto task = recognizer->recognition_task(
        platform->make_request(), [&](const auto&, const std::optional<quillora::platform::SpeechError>& error) {
            std::lock_guard guard(lock);
            if (error) reported = error->message;
        });
    QVERIFY(task);
    QVERIFY(QTest::qWaitFor(
        [&] {
            std::lock_guard guard(lock);
            return !reported.empty();
        },
        10000));
    task->cancel();
    QVERIFY2(reported.find("cannot load the speech recogniser (PocketSphinx)") != std::string::npos, reported.c_str());
}

QTEST_GUILESS_MAIN(TestMissingLibraries)
#include "test_missing_libraries.moc"
