#include "services/files/folder_listings.h"

#include "core/error.h"
#include "services/files/scanner.h"
#include "support/test_files.h"

#include <QTemporaryDir>
#include <QTest>

#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using quillora::FileScanner;
using quillora::FolderListings;
using quillora::testing::write_file;

namespace {

// A folder tree of notes in two levels, with a file the walk drops.
struct Notes {
    QTemporaryDir dir;
    fs::path root() const { return dir.path().toStdString(); }

    Notes() {
        for (int i = 0; i < 5; ++i)
            write_file(root() / ("note-" + std::to_string(i) + ".md"), "Note " + std::to_string(i));
        write_file(root() / "sub" / "deeper" / "plan.txt", "The plan.");
        write_file(root() / "sub" / "picture.png", "not text");
        write_file(root() / "sub" / "data.txt", std::string("bin\0ary", 7));
    }
    std::vector<std::string> walked() const { return FileScanner().scan_directory(root().string()); }
};

// Counts the opens of files in one folder while it lives.
class OpenCounter {
public:
    explicit OpenCounter(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN);
    }
    ~OpenCounter() { ::close(fd_); }
    // Opens of files (not of the folder itself) since the last call.
    int opened_files() {
        int count = 0;
        alignas(struct inotify_event) char events[4096];
        for (ssize_t got; (got = ::read(fd_, events, sizeof events)) > 0;) {
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const struct inotify_event*>(events + at);
                if (event->len > 0 && !(event->mask & IN_ISDIR)) ++count;
                at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            }
        }
        return count;
    }

private:
    int fd_;
};

}  // namespace

class TestFolderListings : public QObject {
    Q_OBJECT

private slots:
    void init() {
        FolderListings probe;
        if (!probe.watching()) QSKIP("this system gives no inotify instance");
    }

    void an_unchanged_folder_is_walked_once_and_listed_as_a_walk_lists_it() {
        Notes notes;
        FolderListings listings;
        const std::vector<std::string> expected = notes.walked();
        QCOMPARE(expected.size(), std::size_t(6));
        for (int question = 0; question < 3; ++question) QCOMPARE(*listings.scan(notes.root().string()), expected);
        QCOMPARE(listings.walks(), std::size_t(1));
    }

    void every_change_that_alters_the_walk_is_seen_data() {
        QTest::addColumn<QString>("change");
        for (const char* change : {"file added", "file removed", "file renamed", "file made binary in place",
                                   "file grown past the limit", "ignore file written", "folder with a file added",
                                   "deeper folder removed", "picture renamed to text", "top folder replaced"}) {
            QTest::newRow(change) << change;
        }
    }
    // After each, the listing is what a walk gives now, and it is kept again.
    void every_change_that_alters_the_walk_is_seen() {
        QFETCH(QString, change);
        Notes notes;
        const fs::path root = notes.root();
        FolderListings listings;
        listings.scan(root.string());
        if (change == "file added")
            write_file(root / "sub" / "new.md", "New.");
        else if (change == "file removed")
            fs::remove(root / "note-3.md");
        else if (change == "file renamed")
            fs::rename(root / "note-1.md", root / "sub" / "moved.md");
        else if (change == "file made binary in place") {
            std::FILE* file = std::fopen((root / "note-2.md").c_str(), "r+b");
            std::fputc('\0', file);
            std::fclose(file);
        } else if (change == "file grown past the limit") {
            write_file(root / "sub" / "deeper" / "plan.txt", std::string(FileScanner::MAX_FILE_SIZE + 1, 'x'));
        } else if (change == "ignore file written")
            write_file(root / "sub" / ".gitignore", "*.txt\n");
        else if (change == "folder with a file added")
            write_file(root / "more" / "later" / "idea.md", "An idea.");
        else if (change == "deeper folder removed")
            fs::remove_all(root / "sub" / "deeper");
        else if (change == "picture renamed to text")
            fs::rename(root / "sub" / "picture.png", root / "sub" / "picture.txt");
        else {
            const fs::path aside = root.string() + "-aside";
            fs::rename(root, aside);
            fs::create_directories(root);
            write_file(root / "other.md", "Another folder at the same place.");
            const auto cleanup = qScopeGuard([&] { fs::remove_all(aside); });
            QCOMPARE(*listings.scan(root.string()), notes.walked());
            QCOMPARE(listings.walks(), std::size_t(2));
            return;
        }
        const std::vector<std::string> now = notes.walked();
        QCOMPARE(*listings.scan(root.string()), now);
        QCOMPARE(listings.walks(), std::size_t(2));
        QCOMPARE(*listings.scan(root.string()), now);
        QCOMPARE(listings.walks(), std::size_t(2));
    }

    // The link's target lies outside what is watched.
    void a_folder_with_a_symbolic_link_is_walked_every_time() {
        Notes notes;
        QTemporaryDir outside;
        const fs::path target = fs::path(outside.path().toStdString()) / "shared.md";
        write_file(target, "Shared.");
        fs::create_symlink(target, notes.root() / "shared.md");
        FolderListings listings;
        QCOMPARE(*listings.scan(notes.root().string()), notes.walked());
        write_file(target, std::string(FileScanner::MAX_FILE_SIZE + 1, 'x'));
        QCOMPARE(*listings.scan(notes.root().string()), notes.walked());
        QCOMPARE(listings.walks(), std::size_t(2));
    }

    void a_walk_that_fails_reaches_the_caller_and_keeps_nothing() {
        Notes notes;
        // A regular file that every read refuses, whoever runs the test.
        fs::create_symlink("/proc/self/mem", notes.root() / ".gitignore");
        FolderListings listings;
        QVERIFY_THROWS_EXCEPTION(quillora::Error, listings.scan(notes.root().string()));
        fs::remove(notes.root() / ".gitignore");
        write_file(notes.root() / ".gitignore", "*.txt\n");
        QCOMPARE(*listings.scan(notes.root().string()), notes.walked());
        QCOMPARE(listings.walks(), std::size_t(2));
    }

    void a_missing_folder_lists_nothing() {
        FolderListings listings;
        QVERIFY(listings.scan("/no/such/folder/anywhere")->empty());
    }

    // Once its verdict is known (and the file has settled), a plain-text
    // file is not opened by a walk again, until it changes.
    void a_known_verdict_spares_the_file_its_probe() {
        Notes notes;
        const fs::path root = notes.root();
        OpenCounter opens(root);
        const auto walk_after_a_change = [&](const std::string& name) {
            write_file(root / "sub" / name, "Made to drop the kept listing.");
            opens.opened_files();
            return notes.walked();
        };
        // The notes settle a moment after they were written; until then each walk opens them.
        int round = 0;
        QTRY_VERIFY_WITH_TIMEOUT(
            (walk_after_a_change("round-" + std::to_string(++round) + ".png"), opens.opened_files() == 0), 15000);
        std::FILE* file = std::fopen((root / "note-4.md").c_str(), "r+b");
        std::fputc('\0', file);
        std::fclose(file);
        opens.opened_files();
        const std::vector<std::string> walked = notes.walked();
        QCOMPARE(opens.opened_files(), 1);
        QVERIFY(std::find(walked.begin(), walked.end(), (root / "note-4.md").string()) == walked.end());
    }
};

QTEST_GUILESS_MAIN(TestFolderListings)
#include "test_folder_listings.moc"
