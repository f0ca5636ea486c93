#include "core/error.h"
#include "services/database/database.h"
#include "support/temp_database.h"
#include "support/temp_home.h"

#include <QTest>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <csignal>
#include <thread>
#include <vector>

using quillora::database::Blob;
using quillora::database::Database;
using quillora::database::DatabaseError;
using quillora::database::Operation;
using quillora::database::Row;
using quillora::database::Value;
using quillora::testing::TempDatabase;
using quillora::testing::TempHome;

namespace fs = std::filesystem;

Q_DECLARE_METATYPE(std::string)

namespace {

unsigned mode_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 0777;
}

void create_table(Database& db, const char* sql) {
    db.conn().run([&](Operation& op) { op.execute(sql); });
}

std::int64_t count_rows(Database& db, const char* table) {
    return db.conn().run([&](Operation& op) {
        return op.execute(std::string("SELECT COUNT(*) FROM ") + table).fetch_one()->operator[](0).as_integer();
    });
}

std::string text_value(Database& db, const char* sql) {
    return db.conn().run([&](Operation& op) { return op.execute(sql).fetch_one()->operator[](0).as_text(); });
}

std::int64_t integer_value(Database& db, const char* sql) {
    return db.conn().run([&](Operation& op) { return op.execute(sql).fetch_one()->operator[](0).as_integer(); });
}

// Runs `body` in a child process that is killed (SIGKILL) when it returns,
// as a crash would end the program: nothing is closed or flushed. True when
// the child got that far.
template <class Body>
bool in_a_killed_child(Body body) {
    const pid_t child = ::fork();
    if (child == 0) {
        body();
        ::raise(SIGKILL);
        ::_exit(1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

struct Failure : std::runtime_error {
    Failure() : std::runtime_error("the operation gave up") {}
};

}  // namespace

class TestDatabase : public QObject {
    Q_OBJECT

private slots:
    void default_file_sits_in_the_private_support_folder();
    void default_file_is_restricted_to_its_owner_when_it_exists();
    void explicit_path_is_used_unchanged_and_creates_no_folder();
    void unopenable_path_is_an_error();
    void unusual_characters_in_the_path_open_that_very_file_data();
    void unusual_characters_in_the_path_open_that_very_file();
    void parameters_bind_in_order_and_values_come_back_by_kind();
    void wrong_number_of_parameters_is_an_error();
    void several_statements_in_one_text_are_refused();
    void fetch_one_walks_the_rows_and_fetch_all_takes_the_rest();
    void failed_operation_leaves_no_write_for_a_later_commit_data();
    void failed_operation_leaves_no_write_for_a_later_commit();
    void operation_inside_an_operation_is_refused();
    void concurrent_operations_neither_lose_nor_leak_writes();
    void the_file_keeps_a_write_ahead_log_synced_at_checkpoints();
    void the_log_files_have_the_database_files_mode_data();
    void the_log_files_have_the_database_files_mode();
    void every_committed_operation_outlives_a_killed_program();
};

void TestDatabase::default_file_sits_in_the_private_support_folder() {
    TempHome home;
    const fs::path folder = home.path() / "Library" / "Application Support" / "Quillora";
    QVERIFY(!fs::exists(folder));
    Database db;
    QCOMPARE(fs::path(db.db_path()), folder / "quillora.db");
    QCOMPARE(Database::get_default_db_path(), db.db_path());
    QVERIFY(fs::is_regular_file(db.db_path()));
    QCOMPARE(mode_of(folder), 0700u);
    QCOMPARE(mode_of(db.db_path()), 0600u);
    QCOMPARE(Database::EMBEDDING_DIMENSION, 768);
}

void TestDatabase::default_file_is_restricted_to_its_owner_when_it_exists() {
    TempHome home;
    const std::string path = Database::get_default_db_path();
    { Database first(path); }
    ::chmod(path.c_str(), 0644);
    Database db;
    QCOMPARE(mode_of(path), 0600u);
}

void TestDatabase::explicit_path_is_used_unchanged_and_creates_no_folder() {
    TempHome home;
    const std::string path = (home.path() / "elsewhere.db").string();
    {
        Database db(path);
        QCOMPARE(db.db_path(), path);
        create_table(db, "CREATE TABLE t (a)");
    }
    QVERIFY(fs::is_regular_file(path));
    QCOMPARE(mode_of(path), 0600u);
    QVERIFY(!fs::exists(home.path() / "Library"));

    // A file that was there keeps the mode its owner gave it.
    ::chmod(path.c_str(), 0640);
    Database again(path);
    QCOMPARE(mode_of(path), 0640u);
    QCOMPARE(count_rows(again, "t"), 0);
}

void TestDatabase::unopenable_path_is_an_error() {
    TempHome home;
    const fs::path path = home.path() / "missing" / "folder" / "q.db";
    QVERIFY_THROWS_EXCEPTION(DatabaseError, Database(path.string()));
    QVERIFY(!fs::exists(home.path() / "missing"));
}

void TestDatabase::unusual_characters_in_the_path_open_that_very_file_data() {
    QTest::addColumn<std::string>("folder");
    QTest::newRow("percent") << std::string("100% sure");
    QTest::newRow("escape-like percent") << std::string("a%2Fb");
    QTest::newRow("question mark") << std::string("what?mode=ro");
    QTest::newRow("hash") << std::string("notes#1");
    QTest::newRow("blank") << std::string("Application Support");
    QTest::newRow("non-ASCII") << std::string("caf\xc3\xa9");
}

void TestDatabase::unusual_characters_in_the_path_open_that_very_file() {
    QFETCH(std::string, folder);
    TempHome home;
    const fs::path dir = home.path() / folder;
    fs::create_directory(dir);
    const fs::path path = dir / "quillora.db";
    {
        Database db(path.string());
        create_table(db, "CREATE TABLE t (a)");
        db.conn().run([](Operation& op) { op.execute("INSERT INTO t VALUES (42)"); });
    }
    QVERIFY(fs::is_regular_file(path));
    // Nothing else appeared beside the folder: the name was not cut short.
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(home.path())) entries.push_back(entry.path().filename().string());
    QCOMPARE(entries, std::vector<std::string>{folder});
    Database again(path.string());
    QCOMPARE(count_rows(again, "t"), 1);
}

void TestDatabase::parameters_bind_in_order_and_values_come_back_by_kind() {
    TempDatabase temp;
    create_table(temp.db(), "CREATE TABLE v (a, b, c, d, e, f, g, h)");
    const Blob bytes{{std::byte{0}, std::byte{0xff}, std::byte{7}}};
    const std::optional<std::string> none;
    const std::optional<std::string> some = "there";
    const Row row = temp.conn().run([&](Operation& op) {
        op.execute("INSERT INTO v VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                   {none, std::int64_t{9007199254740993}, 0.25, "caf\xc3\xa9", bytes, Blob{}, true, some});
        return *op.execute("SELECT * FROM v").fetch_one();
    });
    QCOMPARE(row.size(), std::size_t{8});
    QVERIFY(row[0].is_null());
    QCOMPARE(row[1].as_integer(), std::int64_t{9007199254740993});
    QCOMPARE(row[2].as_real(), 0.25);
    QCOMPARE(row[3].as_text(), std::string("caf\xc3\xa9"));
    QCOMPARE(row[4].as_blob(), bytes);
    QCOMPARE(row[5].kind(), Value::Kind::Blob);
    QCOMPARE(row[6].as_integer(), std::int64_t{1});
    QCOMPARE(row[7].as_text(), std::string("there"));
    QVERIFY_THROWS_EXCEPTION(quillora::ValueError, row[8]);
    QVERIFY_THROWS_EXCEPTION(quillora::ValueError, row[3].as_integer());
}

void TestDatabase::wrong_number_of_parameters_is_an_error() {
    TempDatabase temp;
    create_table(temp.db(), "CREATE TABLE t (a, b)");
    QVERIFY_THROWS_EXCEPTION(DatabaseError,
                             temp.conn().run([](Operation& op) { op.execute("INSERT INTO t VALUES (?, ?)", {1}); }));
    QVERIFY_THROWS_EXCEPTION(DatabaseError, temp.conn().run([](Operation& op) {
        op.execute("INSERT INTO t VALUES (?, ?)", {1, 2, 3});
    }));
    QCOMPARE(count_rows(temp.db(), "t"), 0);
}

void TestDatabase::several_statements_in_one_text_are_refused() {
    TempDatabase temp;
    create_table(temp.db(), "CREATE TABLE t (a)");
    QVERIFY_THROWS_EXCEPTION(DatabaseError, temp.conn().run([](Operation& op) {
        op.execute("INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)");
    }));
    QCOMPARE(count_rows(temp.db(), "t"), 0);
    // A trailing comment is no second statement.
    temp.conn().run([](Operation& op) { op.execute("INSERT INTO t VALUES (1); -- the first row"); });
    QCOMPARE(count_rows(temp.db(), "t"), 1);
}

void TestDatabase::fetch_one_walks_the_rows_and_fetch_all_takes_the_rest() {
    TempDatabase temp;
    temp.conn().run([](Operation& op) {
        op.execute("CREATE TABLE t (a)");
        for (int i = 1; i <= 4; ++i) op.execute("INSERT INTO t VALUES (?)", {i});
        op.execute("SELECT a FROM t ORDER BY a");
        QCOMPARE((*op.fetch_one())[0].as_integer(), std::int64_t{1});
        QCOMPARE((*op.fetch_one())[0].as_integer(), std::int64_t{2});
        const std::vector<Row> rest = op.fetch_all();
        QCOMPARE(rest, (std::vector<Row>{Row{3}, Row{4}}));
        QVERIFY(!op.fetch_one());
        QVERIFY(op.execute("SELECT a FROM t WHERE a > 9").fetch_all().empty());
    });
}

void TestDatabase::failed_operation_leaves_no_write_for_a_later_commit_data() {
    QTest::addColumn<bool>("engine_error");
    QTest::newRow("the body gives up") << false;
    QTest::newRow("a statement fails") << true;
}

void TestDatabase::failed_operation_leaves_no_write_for_a_later_commit() {
    QFETCH(bool, engine_error);
    TempDatabase temp;
    create_table(temp.db(), "CREATE TABLE t (id TEXT PRIMARY KEY, batch TEXT)");
    const auto failing = [&](Operation& op) {
        op.execute("INSERT INTO t VALUES ('a', 'failed')");
        op.execute("INSERT INTO t VALUES ('b', 'failed')");
        if (engine_error)
            op.execute("INSERT INTO t VALUES ('a', 'again')");
        else
            throw Failure();
    };
    if (engine_error)
        QVERIFY_THROWS_EXCEPTION(DatabaseError, temp.conn().run(failing));
    else
        QVERIFY_THROWS_EXCEPTION(Failure, temp.conn().run(failing));

    temp.conn().run([](Operation& op) { op.execute("INSERT INTO t VALUES ('c', 'later')"); });
    temp.reopen();
    const auto rows = temp.conn().run([](Operation& op) { return op.execute("SELECT * FROM t").fetch_all(); });
    QCOMPARE(rows, (std::vector<Row>{Row{"c", "later"}}));
}

void TestDatabase::operation_inside_an_operation_is_refused() {
    TempDatabase temp;
    create_table(temp.db(), "CREATE TABLE t (a)");
    temp.conn().run([&](Operation& op) {
        op.execute("INSERT INTO t VALUES (1)");
        QVERIFY_THROWS_EXCEPTION(quillora::Error,
                                 temp.conn().run([](Operation& inner) { inner.execute("INSERT INTO t VALUES (2)"); }));
    });
    QCOMPARE(count_rows(temp.db(), "t"), 1);
}

// Writers store pairs of rows, failing batches store a pair and then fail,
// readers check in every operation that they see whole pairs and no row of a
// failed batch, with two reads that agree.
void TestDatabase::concurrent_operations_neither_lose_nor_leak_writes() {
    TempDatabase temp;
    create_table(temp.db(), "CREATE TABLE t (id TEXT PRIMARY KEY, batch TEXT)");
    constexpr int WRITERS = 4;
    constexpr int FAILING = 2;
    constexpr int READERS = 3;
    constexpr int OPERATIONS = 150;

    std::atomic<int> torn_reads = 0;
    std::atomic<int> leaked_reads = 0;
    std::atomic<int> unexpected_errors = 0;
    std::atomic<int> failures = 0;
    std::vector<std::thread> threads;
    for (int w = 0; w < WRITERS; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < OPERATIONS; ++i) {
                try {
                    temp.conn().run([&](Operation& op) {
                        const std::string key = std::to_string(w) + "-" + std::to_string(i);
                        op.execute("INSERT INTO t VALUES (?, 'ok')", {key + "-a"});
                        op.execute("INSERT INTO t VALUES (?, 'ok')", {key + "-b"});
                    });
                } catch (...) {
                    ++unexpected_errors;
                }
            }
        });
    }
    for (int f = 0; f < FAILING; ++f) {
        threads.emplace_back([&, f] {
            for (int i = 0; i < OPERATIONS; ++i) {
                try {
                    temp.conn().run([&](Operation& op) {
                        const std::string key = "failed-" + std::to_string(f) + "-" + std::to_string(i);
                        op.execute("INSERT INTO t VALUES (?, 'failed')", {key});
                        op.execute("INSERT INTO t VALUES (?, 'failed')", {key + "-b"});
                        op.execute("INSERT INTO t VALUES (?, 'failed')", {key});  // duplicate key
                    });
                } catch (const DatabaseError&) {
                    ++failures;
                } catch (...) {
                    ++unexpected_errors;
                }
            }
        });
    }
    for (int r = 0; r < READERS; ++r) {
        threads.emplace_back([&] {
            for (int i = 0; i < OPERATIONS; ++i) {
                try {
                    temp.conn().run([&](Operation& op) {
                        const auto first = (*op.execute("SELECT COUNT(*) FROM t").fetch_one())[0].as_integer();
                        const auto leaked =
                            (*op.execute("SELECT COUNT(*) FROM t WHERE batch = 'failed'").fetch_one())[0].as_integer();
                        const auto second = (*op.execute("SELECT COUNT(*) FROM t").fetch_one())[0].as_integer();
                        if (first % 2 != 0 || first != second) ++torn_reads;
                        if (leaked != 0) ++leaked_reads;
                    });
                } catch (...) {
                    ++unexpected_errors;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();

    QCOMPARE(unexpected_errors.load(), 0);
    QCOMPARE(failures.load(), FAILING * OPERATIONS);
    QCOMPARE(torn_reads.load(), 0);
    QCOMPARE(leaked_reads.load(), 0);
    temp.reopen();
    QCOMPARE(count_rows(temp.db(), "t"), std::int64_t{WRITERS * OPERATIONS * 2});
}

// NORMAL: a commit waits for no disk; the log is synced when it is copied back.
void TestDatabase::the_file_keeps_a_write_ahead_log_synced_at_checkpoints() {
    TempHome home;
    Database db;
    QCOMPARE(text_value(db, "PRAGMA journal_mode"), std::string("wal"));
    QCOMPARE(integer_value(db, "PRAGMA synchronous"), std::int64_t(1));
}

void TestDatabase::the_log_files_have_the_database_files_mode_data() {
    QTest::addColumn<bool>("default_path");
    QTest::addColumn<unsigned>("given_mode");  // 0: the file is made by the database
    QTest::addColumn<unsigned>("expected");
    QTest::newRow("default file") << true << 0u << 0600u;
    QTest::newRow("default file that was readable by others") << true << 0644u << 0600u;
    QTest::newRow("new file at a given path") << false << 0u << 0600u;
    QTest::newRow("file at a given path with its owner's mode") << false << 0640u << 0640u;
}

// Also the log a killed program left behind.
void TestDatabase::the_log_files_have_the_database_files_mode() {
    QFETCH(bool, default_path);
    QFETCH(unsigned, given_mode);
    QFETCH(unsigned, expected);
    TempHome home;
    const std::string path = default_path ? Database::get_default_db_path() : (home.path() / "given.db").string();
    const auto open = [&] { return default_path ? Database() : Database(path); };
    if (given_mode != 0) {
        QVERIFY(in_a_killed_child([&] {
            // Still open when the kill comes, as in a crash.
            Database& first = *(default_path ? new Database() : new Database(path));
            create_table(first, "CREATE TABLE t (a)");
            ::chmod(path.c_str(), given_mode);
            ::chmod((path + "-wal").c_str(), given_mode);
            ::chmod((path + "-shm").c_str(), given_mode);
        }));
        QVERIFY(fs::exists(path + "-wal"));
    }
    Database db = open();
    create_table(db, "CREATE TABLE u (a)");
    QCOMPARE(mode_of(path), expected);
    QCOMPARE(mode_of(path + "-wal"), expected);
    QCOMPARE(mode_of(path + "-shm"), expected);
}

void TestDatabase::every_committed_operation_outlives_a_killed_program() {
    TempDatabase temp;
    create_table(temp.db(), "CREATE TABLE t (id INTEGER PRIMARY KEY, text TEXT)");
    constexpr int COMMITTED = 200;
    QVERIFY(in_a_killed_child([&] {
        for (int i = 0; i < COMMITTED; ++i) {
            temp.conn().run(
                [&](Operation& op) { op.execute("INSERT INTO t (text) VALUES (?)", {std::string(300, 'x')}); });
        }
    }));
    temp.reopen();
    QCOMPARE(count_rows(temp.db(), "t"), std::int64_t(COMMITTED));
    QCOMPARE(text_value(temp.db(), "PRAGMA integrity_check"), std::string("ok"));
}

QTEST_GUILESS_MAIN(TestDatabase)
#include "test_database.moc"
