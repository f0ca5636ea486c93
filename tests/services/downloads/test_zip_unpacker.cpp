#include "services/downloads/zip_unpacker.h"

#include "core/error.h"
#include "support/test_files.h"
#include "support/zip_builder.h"

#include <QTemporaryDir>
#include <QtTest>

#include <fstream>
#include <iterator>

namespace fs = std::filesystem;
using quillora::testing::make_zip;
using quillora::testing::ZipMember;
using Members = std::vector<ZipMember>;
Q_DECLARE_METATYPE(Members)

using quillora::testing::read_file;
using quillora::testing::tree;
using quillora::testing::write_file;

namespace {}  // namespace

class TestZipUnpacker : public QObject {
    Q_OBJECT

private slots:
    void members_land_at_their_relative_paths() {
        QTemporaryDir dir;
        const fs::path root = dir.path().toStdString();
        write_file(root / "a.zip", make_zip({{"tokenizer.json", "{}"},
                                             {"onnx/", ""},
                                             {"onnx/model_q4.onnx", "weights"},
                                             {"./deep//nested/file.txt", "x"}}));
        fs::create_directory(root / "out");
        quillora::zip_unpacker::extract_all(root / "a.zip", root / "out");
        QCOMPARE(tree(root / "out"), (std::vector<std::string>{"deep/", "deep/nested/", "deep/nested/file.txt", "onnx/",
                                                               "onnx/model_q4.onnx", "tokenizer.json"}));
        QCOMPARE(read_file(root / "out/onnx/model_q4.onnx"), std::string("weights"));
        QCOMPARE(fs::status(root / "out/tokenizer.json").permissions() & fs::perms::all,
                 fs::perms::owner_read | fs::perms::owner_write);
    }

    void hostile_members_are_refused_and_nothing_lands_outside_data() {
        QTest::addColumn<Members>("members");
        QTest::addColumn<QString>("reason");
        QTest::newRow("absolute name") << Members{{"/tmp/quillora-evil", "x"}} << "absolute";
        QTest::newRow("parent step") << Members{{"../evil", "x"}} << "steps out";
        QTest::newRow("parent step deep inside") << Members{{"onnx/../../evil", "x"}} << "steps out";
        QTest::newRow("backslash absolute") << Members{{"\\evil", "x"}} << "absolute";
        QTest::newRow("drive letter") << Members{{"C:/evil", "x"}} << "absolute";
        QTest::newRow("symbolic link") << Members{{"link", "/etc/passwd", 0120777}} << "symbolic link";
        QTest::newRow("link, then a file through it")
            << Members{{"onnx", "..", 0120777}, {"onnx/evil", "x"}} << "symbolic link";
        QTest::newRow("device node") << Members{{"dev", "", 0020644}} << "not a regular file";
        QTest::newRow("empty name") << Members{{"", "x"}} << "without a name";
    }
    void hostile_members_are_refused_and_nothing_lands_outside() {
        QFETCH(Members, members);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        const fs::path root = dir.path().toStdString();
        write_file(root / "a.zip", make_zip(members));
        fs::create_directory(root / "out");
        try {
            quillora::zip_unpacker::extract_all(root / "a.zip", root / "out");
            QFAIL("the archive was unpacked");
        } catch (const quillora::Error& error) {
            QVERIFY2(QString(error.what()).contains(reason), error.what());
        }
        QCOMPARE(tree(root), (std::vector<std::string>{"a.zip", "out/"}));
        QVERIFY(!fs::exists("/tmp/quillora-evil"));
    }

    void unpacking_stops_at_the_size_cap() {
        QTemporaryDir dir;
        const fs::path root = dir.path().toStdString();
        write_file(root / "bomb.zip", make_zip({{"a", std::string(60000, 'a')}, {"b", std::string(60000, 'b')}}));
        fs::create_directory(root / "out");
        QVERIFY_THROWS_EXCEPTION(quillora::Error,
                                 quillora::zip_unpacker::extract_all(root / "bomb.zip", root / "out", 100000));
        quillora::zip_unpacker::extract_all(root / "bomb.zip", root / "out", 120000);
        QCOMPARE(fs::file_size(root / "out/b"), 60000u);
    }

    void a_file_that_is_no_archive_is_refused() {
        QTemporaryDir dir;
        const fs::path root = dir.path().toStdString();
        write_file(root / "a.zip", "<html>not found</html>");
        fs::create_directory(root / "out");
        QVERIFY_THROWS_EXCEPTION(quillora::Error, quillora::zip_unpacker::extract_all(root / "a.zip", root / "out"));
    }

    void a_damaged_member_is_refused() {
        QTemporaryDir dir;
        const fs::path root = dir.path().toStdString();
        std::string bytes = make_zip({{"model.onnx", std::string(5000, 'w')}});
        // Flip a byte of the member's data, just past its 30-byte local header and name.
        bytes[30 + std::string("model.onnx").size() + 3] ^= 0x55;
        write_file(root / "a.zip", bytes);
        fs::create_directory(root / "out");
        QVERIFY_THROWS_EXCEPTION(quillora::Error, quillora::zip_unpacker::extract_all(root / "a.zip", root / "out"));
    }

    void moving_into_place_replaces_what_the_archive_holds_and_keeps_the_rest() {
        QTemporaryDir dir;
        const fs::path root = dir.path().toStdString();
        write_file(root / "new/tokenizer.json", "new tokenizer");
        write_file(root / "new/onnx/model_q4.onnx", "new model");
        write_file(root / "model/tokenizer.json", "old tokenizer");
        write_file(root / "model/onnx/extra.bin", "kept");
        write_file(root / "model/notes.txt", "kept too");
        quillora::zip_unpacker::move_into_place(root / "new", root / "model");
        QCOMPARE(read_file(root / "model/tokenizer.json"), std::string("new tokenizer"));
        QCOMPARE(read_file(root / "model/onnx/model_q4.onnx"), std::string("new model"));
        QCOMPARE(read_file(root / "model/onnx/extra.bin"), std::string("kept"));
        QCOMPARE(read_file(root / "model/notes.txt"), std::string("kept too"));
    }
};

QTEST_GUILESS_MAIN(TestZipUnpacker)
#include "test_zip_unpacker.moc"
