#include "services/files/scanner.h"

#include "core/error.h"

#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using quillora::FileScanner;

Q_DECLARE_METATYPE(std::string)

namespace {

// A temporary folder tree written by the test.
class Tree {
public:
    Tree() { QVERIFY(dir_.isValid()); }

    std::string root() const { return dir_.path().toStdString(); }
    std::string path(const std::string& relative) const { return root() + "/" + relative; }

    void write(const std::string& relative, const std::string& content = "text\n") const {
        const fs::path target = path(relative);
        fs::create_directories(target.parent_path());
        std::ofstream(target, std::ios::binary) << content;
    }

    // Paths of a scan relative to the root, in walk order.
    std::vector<std::string> scan() const {
        std::vector<std::string> relative;
        for (const auto& p : FileScanner().scan_directory(root())) relative.push_back(p.substr(root().size() + 1));
        return relative;
    }

    bool kept(const std::string& relative) const {
        const auto all = scan();
        return std::find(all.begin(), all.end(), relative) != all.end();
    }

private:
    QTemporaryDir dir_;
};

std::string bytes_with_nul_at(std::size_t size, std::size_t nul) {
    std::string data(size, 'x');
    data[nul] = '\0';
    return data;
}

}  // namespace

class TestScanner : public QObject {
    Q_OBJECT

private slots:
    void skip_lists_and_extension_sets_are_complete();
    void file_tests_decide_what_is_kept_data();
    void file_tests_decide_what_is_kept();
    void size_limit_is_a_decimal_million();
    void binary_probe_reads_exactly_the_first_8192_bytes();
    void skipped_folders_are_never_entered_data();
    void skipped_folders_are_never_entered();
    void top_ignore_file_applies_at_every_depth();
    void nested_ignore_file_applies_below_its_folder_only();
    void negated_pattern_keeps_a_file_below_an_ignored_folder();
    void nested_negation_does_not_undo_an_outer_ignore();
    void broken_ignore_files_do_not_end_the_walk();
    void links_to_files_are_kept_links_to_folders_not_entered();
    void dangling_link_is_skipped_and_the_walk_goes_on();
    void fifo_is_skipped_and_never_opened();
    void unreadable_file_is_skipped();
    void missing_top_folder_gives_nothing();
    void folder_files_come_before_subfolder_files();
    void walk_is_lazy();
    void estimate_sums_sizes_in_walk_order();
    void paths_join_the_folder_as_given();
};

void TestScanner::skip_lists_and_extension_sets_are_complete() {
    QCOMPARE(FileScanner::TEXT_EXTENSIONS.size(), std::size_t(49));
    QCOMPARE(FileScanner::OFFICE_EXTENSIONS.size(), std::size_t(3));
    QCOMPARE(FileScanner::SUPPORTED_EXTENSIONS.size(), std::size_t(53));
    QCOMPARE(FileScanner::SKIP_DIRS.size(), std::size_t(28));
    QCOMPARE(FileScanner::SKIP_FILES.size(), std::size_t(11));
    QCOMPARE(FileScanner::SKIP_SUFFIXES.size(), std::size_t(4));
    for (const auto& extension : FileScanner::SUPPORTED_EXTENSIONS) {
        QCOMPARE(quillora::file_extension("name" + extension), extension);
    }
}

void TestScanner::file_tests_decide_what_is_kept_data() {
    QTest::addColumn<std::string>("name");
    QTest::addColumn<bool>("kept");
    QTest::newRow("plain text") << std::string("notes.txt") << true;
    QTest::newRow("upper-case extension") << std::string("notes.TXT") << true;
    QTest::newRow("dot env has no extension") << std::string(".env") << false;
    QTest::newRow("named env file") << std::string("local.env") << true;
    QTest::newRow("Makefile") << std::string("Makefile") << false;
    QTest::newRow("Dockerfile") << std::string("Dockerfile") << false;
    QTest::newRow("named dockerfile") << std::string("app.Dockerfile") << true;
    QTest::newRow("last extension counts") << std::string("backup.tar.gz") << false;
    QTest::newRow("image") << std::string("photo.png") << false;
    QTest::newRow("minified script") << std::string("app.min.js") << false;
    QTest::newRow("minified script other case") << std::string("app.MIN.js") << true;
    QTest::newRow("source map") << std::string("app.js.map") << false;
    QTest::newRow("bundle") << std::string("main.bundle.js") << false;
    QTest::newRow("minified css") << std::string("site.min.css") << false;
    QTest::newRow("lock file") << std::string("package-lock.json") << false;
    QTest::newRow("lock file other case") << std::string("Package-Lock.json") << true;
    QTest::newRow("yarn lock") << std::string("yarn.lock") << false;
    QTest::newRow("gitkeep") << std::string(".gitkeep") << false;
    QTest::newRow("pdf") << std::string("paper.pdf") << true;
    QTest::newRow("docx") << std::string("letter.docx") << true;
    QTest::newRow("empty markdown") << std::string("empty.md") << true;
    QTest::newRow("only dots") << std::string("..txt") << false;
}

void TestScanner::file_tests_decide_what_is_kept() {
    QFETCH(std::string, name);
    QFETCH(bool, kept);
    Tree tree;
    tree.write(name, name == "empty.md" ? std::string() : std::string("content\n"));
    QCOMPARE(tree.kept(name), kept);
}

void TestScanner::size_limit_is_a_decimal_million() {
    Tree tree;
    tree.write("exact.txt", std::string(1000000, 'a'));
    tree.write("over.txt", std::string(1000001, 'a'));
    tree.write("over.pdf", std::string(1000001, 'a'));
    QVERIFY(tree.kept("exact.txt"));
    QVERIFY(!tree.kept("over.txt"));
    QVERIFY(!tree.kept("over.pdf"));
}

void TestScanner::binary_probe_reads_exactly_the_first_8192_bytes() {
    Tree tree;
    tree.write("last_probe_byte.txt", bytes_with_nul_at(9000, 8191));
    tree.write("after_probe.txt", bytes_with_nul_at(9000, 8192));
    tree.write("short.md", bytes_with_nul_at(10, 9));
    tree.write("zeros.pdf", std::string(5000, '\0'));
    tree.write("zeros.docx", std::string(5000, '\0'));
    QVERIFY(!tree.kept("last_probe_byte.txt"));
    QVERIFY(tree.kept("after_probe.txt"));
    QVERIFY(!tree.kept("short.md"));
    QVERIFY(tree.kept("zeros.pdf"));
    QVERIFY(tree.kept("zeros.docx"));

    FileScanner scanner;
    QVERIFY(scanner._is_binary(tree.path("last_probe_byte.txt")));
    QVERIFY(!scanner._is_binary(tree.path("after_probe.txt")));
    QVERIFY_THROWS_EXCEPTION(quillora::Error, scanner._is_binary(tree.path("missing.txt")));
}

void TestScanner::skipped_folders_are_never_entered_data() {
    QTest::addColumn<std::string>("folder");
    QTest::addColumn<bool>("entered");
    for (const auto& name : FileScanner::SKIP_DIRS) {
        QTest::newRow(name.c_str()) << name << false;
    }
    QTest::newRow("egg-info") << std::string("pkg.egg-info") << false;
    QTest::newRow("bare egg-info") << std::string(".egg-info") << false;
    QTest::newRow("other case") << std::string("Build") << true;
    QTest::newRow("github") << std::string(".github") << true;
    QTest::newRow("near name") << std::string("builds") << true;
}

void TestScanner::skipped_folders_are_never_entered() {
    QFETCH(std::string, folder);
    QFETCH(bool, entered);
    Tree tree;
    tree.write(folder + "/top.txt");
    tree.write("a/b/" + folder + "/deep.txt");
    tree.write("a/b/keep.txt");
    QCOMPARE(tree.kept(folder + "/top.txt"), entered);
    QCOMPARE(tree.kept("a/b/" + folder + "/deep.txt"), entered);
    QVERIFY(tree.kept("a/b/keep.txt"));
}

void TestScanner::top_ignore_file_applies_at_every_depth() {
    Tree tree;
    tree.write(".gitignore", "*.log\n");
    tree.write("a.log");
    tree.write("x/y/b.log");
    tree.write("x/y/c.txt");
    QCOMPARE(tree.scan(), std::vector<std::string>{"x/y/c.txt"});
}

void TestScanner::nested_ignore_file_applies_below_its_folder_only() {
    Tree tree;
    tree.write("sub/.gitignore", "/out\n*.md\n");
    tree.write("sub/out/a.txt");
    tree.write("sub/deeper/out/b.txt");
    tree.write("out/c.txt");
    tree.write("other/out/d.txt");
    tree.write("sub/e.md");
    tree.write("sub/deeper/f.md");
    tree.write("other/g.md");
    tree.write("h.md");
    auto kept = tree.scan();
    std::sort(kept.begin(), kept.end());
    const std::vector<std::string> expected = {"h.md", "other/g.md", "other/out/d.txt", "out/c.txt",
                                               "sub/deeper/out/b.txt"};
    QCOMPARE(kept, expected);
}

void TestScanner::negated_pattern_keeps_a_file_below_an_ignored_folder() {
    Tree tree;
    tree.write(".gitignore", "docs/\n!docs/keep.md\n");
    tree.write("docs/keep.md");
    tree.write("docs/drop.md");
    tree.write("docs/inner/drop.txt");
    QCOMPARE(tree.scan(), std::vector<std::string>{"docs/keep.md"});
}

void TestScanner::nested_negation_does_not_undo_an_outer_ignore() {
    Tree tree;
    tree.write(".gitignore", "*.txt\n");
    tree.write("sub/.gitignore", "!keep.txt\n");
    tree.write("sub/keep.txt");
    tree.write("sub/keep.md");
    QCOMPARE(tree.scan(), std::vector<std::string>{"sub/keep.md"});
}

void TestScanner::broken_ignore_files_do_not_end_the_walk() {
    Tree tree;
    // Invalid UTF-8 is dropped from the pattern, a trailing lone backslash
    // never matches, and the other lines still hold.
    tree.write(".gitignore", "drop\xff.txt\nlone\\\n*.log\n");
    tree.write("sub/.gitignore",
               "\xfe\xfe"
               "inner.md\n");
    tree.write("drop.txt");
    tree.write("lone\\");
    tree.write("x.log");
    tree.write("keep.txt");
    tree.write("sub/inner.md");
    tree.write("sub/other.md");
    auto kept = tree.scan();
    std::sort(kept.begin(), kept.end());
    QCOMPARE(kept, (std::vector<std::string>{"keep.txt", "sub/other.md"}));

    // An ignore file that is a folder or a dangling link is not read.
    Tree odd;
    fs::create_directories(odd.path(".gitignore"));
    fs::create_symlink(odd.path("nowhere"), odd.path("sub"));
    fs::create_directories(odd.path("real"));
    fs::create_symlink(odd.path("nowhere"), odd.path("real/.gitignore"));
    odd.write("real/a.txt");
    QCOMPARE(odd.scan(), std::vector<std::string>{"real/a.txt"});
}

void TestScanner::links_to_files_are_kept_links_to_folders_not_entered() {
    Tree tree;
    tree.write("target.txt");
    tree.write("folder/inside.txt");
    fs::create_symlink(tree.path("target.txt"), tree.path("notes.md"));
    fs::create_directory_symlink(tree.path("folder"), tree.path("linked"));
    auto kept = tree.scan();
    std::sort(kept.begin(), kept.end());
    QCOMPARE(kept, (std::vector<std::string>{"folder/inside.txt", "notes.md", "target.txt"}));
}

void TestScanner::dangling_link_is_skipped_and_the_walk_goes_on() {
    Tree tree;
    fs::create_symlink(tree.path("gone.txt"), tree.path("broken.md"));
    tree.write("a.txt");
    tree.write("sub/b.txt");
    auto kept = tree.scan();
    std::sort(kept.begin(), kept.end());
    QCOMPARE(kept, (std::vector<std::string>{"a.txt", "sub/b.txt"}));
}

void TestScanner::fifo_is_skipped_and_never_opened() {
    Tree tree;
    QCOMPARE(::mkfifo(tree.path("pipe.txt").c_str(), 0600), 0);
    QCOMPARE(::mkfifo(tree.path("pipe.pdf").c_str(), 0600), 0);
    tree.write("a.txt");
    // Opening a FIFO for reading would wait for a writer; this returns at once.
    QCOMPARE(tree.scan(), std::vector<std::string>{"a.txt"});
    QVERIFY_THROWS_EXCEPTION(quillora::Error, FileScanner()._is_binary(tree.path("pipe.txt")));
}

void TestScanner::unreadable_file_is_skipped() {
    if (::geteuid() == 0) QSKIP("permissions do not bind root");
    Tree tree;
    tree.write("secret.txt");
    tree.write("open.txt");
    ::chmod(tree.path("secret.txt").c_str(), 0);
    fs::create_directories(tree.path("locked"));
    tree.write("locked/inside.txt");
    ::chmod(tree.path("locked").c_str(), 0);
    const auto kept = tree.scan();
    ::chmod(tree.path("locked").c_str(), 0700);
    QCOMPARE(kept, std::vector<std::string>{"open.txt"});
}

void TestScanner::missing_top_folder_gives_nothing() {
    Tree tree;
    FileScanner scanner;
    QVERIFY(scanner.scan_directory(tree.path("missing")).empty());
    QCOMPARE(scanner.estimate_folder_size(tree.path("missing")), quillora::FolderEstimate{});
    tree.write("file.txt");
    QVERIFY(scanner.scan_directory(tree.path("file.txt")).empty());
}

void TestScanner::folder_files_come_before_subfolder_files() {
    Tree tree;
    tree.write("a/deep/z.txt");
    tree.write("a/y.txt");
    tree.write("b/x.txt");
    tree.write("top.txt");
    const auto kept = tree.scan();
    QCOMPARE(kept.size(), std::size_t(4));
    QCOMPARE(kept.front(), std::string("top.txt"));
    const auto at = [&](const std::string& p) { return std::find(kept.begin(), kept.end(), p) - kept.begin(); };
    QVERIFY(at("a/y.txt") < at("a/deep/z.txt"));
    // Depth first: everything below a comes together.
    QVERIFY(std::abs(at("a/y.txt") - at("a/deep/z.txt")) == 1);
}

void TestScanner::walk_is_lazy() {
    Tree tree;
    tree.write("first.txt");
    fs::create_directories(tree.path("later"));
    quillora::FileWalk walk = FileScanner()._walk_filtered(tree.root());
    QCOMPARE(walk.next(), std::optional<std::string>(tree.path("first.txt")));
    // The subfolder is listed only when the next path is asked for.
    tree.write("later/added.txt");
    QCOMPARE(walk.next(), std::optional<std::string>(tree.path("later/added.txt")));
    QCOMPARE(walk.next(), std::optional<std::string>());
}

void TestScanner::estimate_sums_sizes_in_walk_order() {
    Tree tree;
    tree.write("a.txt", std::string(10, 'a'));
    tree.write("sub/b.md", std::string(25, 'b'));
    tree.write("sub/c.png", std::string(1000, 'c'));
    FileScanner scanner;
    const auto estimate = scanner.estimate_folder_size(tree.root());
    QCOMPARE(estimate.total_bytes, std::int64_t(35));
    QCOMPARE(estimate.file_count, std::int64_t(2));
    QCOMPARE(estimate.files, scanner.scan_directory(tree.root()));
}

void TestScanner::paths_join_the_folder_as_given() {
    Tree tree;
    tree.write("sub/a.txt");
    FileScanner scanner;
    QCOMPARE(scanner.scan_directory(tree.root() + "/"), std::vector<std::string>{tree.root() + "/sub/a.txt"});
    const std::string cwd = fs::current_path();
    fs::current_path(tree.root());
    const auto relative = scanner.scan_directory("sub");
    fs::current_path(cwd);
    QCOMPARE(relative, std::vector<std::string>{"sub/a.txt"});
}

QTEST_APPLESS_MAIN(TestScanner)
#include "test_scanner.moc"
