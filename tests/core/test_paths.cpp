#include "core/error.h"
#include "core/paths.h"
#include "support/temp_home.h"

#include <QTest>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

unsigned mode_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 0777;
}

}  // namespace

class TestPaths : public QObject {
    Q_OBJECT

private slots:
    void app_support_folder_sits_under_home_and_is_private();
    void an_existing_folder_is_kept_as_it_is();
    void subfolders_are_private_too();
    void a_file_in_the_way_is_an_error();
};

void TestPaths::app_support_folder_sits_under_home_and_is_private() {
    quillora::testing::TempHome home;
    const fs::path dir = quillora::paths::app_support_dir();
    QCOMPARE(dir, home.path() / "Library" / "Application Support" / "Quillora");
    QVERIFY(fs::is_directory(dir));
    QCOMPARE(mode_of(dir), 0700u);
    QCOMPARE(mode_of(home.path() / "Library"), 0700u);
}

void TestPaths::an_existing_folder_is_kept_as_it_is() {
    quillora::testing::TempHome home;
    const fs::path dir = quillora::paths::app_support_dir();
    const fs::path marker = dir / "quillora.db";
    QVERIFY(std::fopen(marker.c_str(), "w") != nullptr);
    QCOMPARE(quillora::paths::app_support_dir(), dir);
    QVERIFY(fs::exists(marker));
}

void TestPaths::subfolders_are_private_too() {
    quillora::testing::TempHome home;
    const fs::path models = quillora::paths::app_support_subdir("models");
    QCOMPARE(models, quillora::paths::app_support_dir() / "models");
    QCOMPARE(mode_of(models), 0700u);
}

void TestPaths::a_file_in_the_way_is_an_error() {
    quillora::testing::TempHome home;
    FILE* blocker = std::fopen((home.path() / "Library").c_str(), "w");
    QVERIFY(blocker != nullptr);
    std::fclose(blocker);
    QVERIFY_THROWS_EXCEPTION(quillora::Error, quillora::paths::app_support_dir());
}

QTEST_GUILESS_MAIN(TestPaths)
#include "test_paths.moc"
