// The walk leaves unlisted every folder whose ignore rules exclude all that
// lies below it, and keeps exactly the files it kept when it tested each of
// them by its own path.
#include "services/files/scanner.h"

#include "support/test_files.h"

#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using quillora::FileScanner;
using Files = std::vector<std::string>;

Q_DECLARE_METATYPE(std::string)

namespace {

Files sorted(Files files) {
    std::sort(files.begin(), files.end());
    return files;
}

// The kept files of a scan of `root`, relative to it.
Files scan_relative(const std::string& root) {
    Files relative;
    for (const auto& path : FileScanner().scan_directory(root)) relative.push_back(path.substr(root.size() + 1));
    return sorted(relative);
}

// Listing a folder touches its access time when that time is older than a
// day (relatime), so a folder set two days back shows whether it was listed.
void age_access_time(const fs::path& folder) {
    const auto two_days_ago = std::chrono::system_clock::now() - std::chrono::hours(48);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(two_days_ago.time_since_epoch()).count();
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    QCOMPARE(::utimensat(AT_FDCWD, folder.c_str(), times, 0), 0);
}

bool listed_since_aged(const fs::path& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return false;
    const auto day_ago = std::chrono::system_clock::now() - std::chrono::hours(24);
    return info.st_atim.tv_sec > std::chrono::duration_cast<std::chrono::seconds>(day_ago.time_since_epoch()).count();
}

}  // namespace

class TestScannerPruning : public QObject {
    Q_OBJECT

private slots:
    void excluded_folder_is_never_listed();
    void kept_files_are_those_each_file_test_keeps_data();
    void kept_files_are_those_each_file_test_keeps();
    void estimate_sizes_match_the_kept_files();
};

void TestScannerPruning::excluded_folder_is_never_listed() {
    QTemporaryDir dir;
    const fs::path root = dir.path().toStdString();
    quillora::testing::write_file(root / ".gitignore", "generated/\n");
    quillora::testing::write_file(root / "generated" / "a.txt", "text\n");
    quillora::testing::write_file(root / "generated" / "inner" / "b.txt", "text\n");
    quillora::testing::write_file(root / "src" / "c.txt", "text\n");
    age_access_time(root / "generated");
    age_access_time(root / "src");

    QCOMPARE(scan_relative(root.string()), Files{"src/c.txt"});
    if (!listed_since_aged(root / "src")) QSKIP("this file system does not record when a folder was read");
    QVERIFY(!listed_since_aged(root / "generated"));
}

void TestScannerPruning::kept_files_are_those_each_file_test_keeps_data() {
    QTest::addColumn<Files>("ignore_files");  // pairs of path and content
    QTest::addColumn<Files>("files");
    QTest::addColumn<Files>("kept");

    QTest::newRow("excluded folder") << Files{".gitignore", "generated/\n"}
                                     << Files{"generated/a.txt", "generated/x/b.md", "src/c.txt"} << Files{"src/c.txt"};
    QTest::newRow("negated file below the folder")
        << Files{".gitignore", "generated/\n!generated/keep.md\n"}
        << Files{"generated/keep.md", "generated/drop.md", "generated/x/drop.txt"} << Files{"generated/keep.md"};
    QTest::newRow("unanchored negation reaches every depth")
        << Files{".gitignore", "generated/\n!*.md\n"}
        << Files{"generated/a.md", "generated/x/y/b.md", "generated/c.txt"}
        << Files{"generated/a.md", "generated/x/y/b.md"};
    QTest::newRow("negation elsewhere") << Files{".gitignore", "generated/\n!docs/keep.md\n"}
                                        << Files{"generated/keep.md", "docs/keep.md", "docs/other.md"}
                                        << Files{"docs/keep.md", "docs/other.md"};
    QTest::newRow("negated subfolder") << Files{".gitignore", "/gen/\n!/gen/sub/\n"}
                                       << Files{"gen/a.txt", "gen/sub/b.txt", "gen/sub/deep/c.txt"}
                                       << Files{"gen/sub/b.txt", "gen/sub/deep/c.txt"};
    QTest::newRow("anchored to the nested ignore file's folder")
        << Files{"sub/.gitignore", "/cache-data/\n"}
        << Files{"sub/cache-data/a.txt", "sub/x/cache-data/b.txt", "cache-data/c.txt"}
        << Files{"cache-data/c.txt", "sub/x/cache-data/b.txt"};
    QTest::newRow("nested negation does not undo an outer exclusion")
        << Files{".gitignore", "gen/\n", "gen/.gitignore", "!keep.txt\n"} << Files{"gen/keep.txt", "other/keep.txt"}
        << Files{"other/keep.txt"};
    QTest::newRow("parent pattern excludes every depth")
        << Files{".gitignore", "/out\n"} << Files{"out/a/b/c.txt", "sub/out/d.txt"} << Files{"sub/out/d.txt"};
    QTest::newRow("folder-only pattern spares a file of that name")
        << Files{".gitignore", "cache/\n"} << Files{"cache/a.txt", "x/cache.txt"} << Files{"x/cache.txt"};
}

void TestScannerPruning::kept_files_are_those_each_file_test_keeps() {
    QFETCH(Files, ignore_files);
    QFETCH(Files, files);
    QFETCH(Files, kept);
    QTemporaryDir dir;
    const fs::path root = dir.path().toStdString();
    for (std::size_t i = 0; i + 1 < ignore_files.size(); i += 2) {
        quillora::testing::write_file(root / ignore_files[i], ignore_files[i + 1]);
    }
    for (const std::string& file : files) quillora::testing::write_file(root / file, "text\n");
    QCOMPARE(scan_relative(root.string()), sorted(kept));
}

void TestScannerPruning::estimate_sizes_match_the_kept_files() {
    QTemporaryDir dir;
    const fs::path root = dir.path().toStdString();
    quillora::testing::write_file(root / ".gitignore", "generated/\n");
    quillora::testing::write_file(root / "generated" / "big.txt", std::string(5000, 'g'));
    quillora::testing::write_file(root / "a.txt", std::string(10, 'a'));
    quillora::testing::write_file(root / "doc.pdf", std::string(300, 'p'));
    quillora::testing::write_file(root / "sub" / "b.md", std::string(9000, 'b'));
    fs::create_symlink(root / "a.txt", root / "link.md");

    const auto estimate = FileScanner().estimate_folder_size(root.string());
    QCOMPARE(estimate.total_bytes, std::int64_t(10 + 300 + 9000 + 10));
    QCOMPARE(estimate.file_count, std::int64_t(4));
    QCOMPARE(estimate.files, FileScanner().scan_directory(root.string()));
}

QTEST_APPLESS_MAIN(TestScannerPruning)
#include "test_scanner_pruning.moc"
