#include "core/error.h"
#include "core/time.h"
#include "services/database/database.h"
#include "services/database/migrator.h"
#include "support/temp_home.h"

#include <QTest>

#include <fstream>
#include <memory>

using quillora::database::Database;
using quillora::database::DatabaseError;
using quillora::database::Migrator;
using quillora::database::Operation;
using quillora::database::Row;
using quillora::testing::TempHome;

namespace fs = std::filesystem;

Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(std::vector<std::string>)

namespace {

// A home folder with a database at the default path and a migration folder
// of the test's own files.
class Fixture {
public:
    Fixture() : folder_(home_.path() / "migrations"), db_(std::make_unique<Database>()) {
        fs::create_directory(folder_);
    }

    void write(const std::string& name, const std::string& text) {
        std::ofstream(folder_ / name, std::ios::binary) << text;
    }

    void migrate() { Migrator(db_->conn(), folder_).run(); }

    std::vector<Row> query(const std::string& sql) {
        return db_->conn().run([&](Operation& op) { return op.execute(sql).fetch_all(); });
    }

    void execute(const std::string& sql) {
        db_->conn().run([&](Operation& op) { op.execute(sql); });
    }

    std::vector<Row> ledger() { return query("SELECT version, name FROM _schema_migrations ORDER BY version"); }

    bool has_table(const std::string& name) {
        return !db_->conn()
                    .run([&](Operation& op) {
                        return op.execute("SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?", {name})
                            .fetch_all();
                    })
                    .empty();
    }

    std::vector<std::string> columns(const std::string& table) {
        std::vector<std::string> names;
        for (const Row& row : query("SELECT name FROM pragma_table_info('" + table + "')")) {
            names.push_back(row[0].as_text());
        }
        return names;
    }

    Database& db() { return *db_; }
    const fs::path& folder() const { return folder_; }

private:
    TempHome home_;
    fs::path folder_;
    std::unique_ptr<Database> db_;
};

}  // namespace

class TestMigrator : public QObject {
    Q_OBJECT

private slots:
    void first_start_runs_every_file_in_name_order_with_one_ledger_row_each();
    void names_sort_as_text_not_as_numbers();
    void ledger_rows_carry_the_engine_time_of_applying();
    void shipped_migrations_build_the_schema_on_a_new_database();
    void database_with_brains_but_no_ledger_is_adopted_as_version_one();
    void start_with_nothing_new_runs_no_file_again();
    void other_entries_of_the_folder_are_ignored();
    void empty_pieces_between_semicolons_are_skipped();
    void comments_are_taken_out_before_cutting_and_checking_data();
    void comments_are_taken_out_before_cutting_and_checking();
    void add_column_statements_data();
    void add_column_statements();
    void name_without_a_version_ends_the_run_data();
    void name_without_a_version_ends_the_run();
    void failing_statement_leaves_no_trace_and_runs_again_on_the_next_start();
    void missing_folder_is_an_error_after_the_ledger_exists();
    void program_finds_its_own_migration_folder();
};

void TestMigrator::first_start_runs_every_file_in_name_order_with_one_ledger_row_each() {
    Fixture fixture;
    fixture.write("002_log.sql", "CREATE TABLE log (n INTEGER)");
    fixture.write("010_ten.sql", "INSERT INTO log VALUES (10)");
    fixture.write("003_three.sql", "INSERT INTO log VALUES (3)");
    fixture.migrate();
    QCOMPARE(fixture.query("SELECT n FROM log ORDER BY rowid"), (std::vector<Row>{Row{3}, Row{10}}));
    // No brains table: version 1 is not recorded for a file that does not exist.
    QCOMPARE(fixture.ledger(),
             (std::vector<Row>{Row{2, "002_log.sql"}, Row{3, "003_three.sql"}, Row{10, "010_ten.sql"}}));
}

void TestMigrator::names_sort_as_text_not_as_numbers() {
    Fixture fixture;
    fixture.write("1_create.sql", "CREATE TABLE log (n INTEGER)");
    fixture.write("3_three.sql", "INSERT INTO log VALUES (3)");
    fixture.write("20_twenty.sql", "INSERT INTO log VALUES (20)");
    fixture.migrate();
    QCOMPARE(fixture.query("SELECT n FROM log ORDER BY rowid"), (std::vector<Row>{Row{20}, Row{3}}));
}

void TestMigrator::ledger_rows_carry_the_engine_time_of_applying() {
    Fixture fixture;
    fixture.write("001_a.sql", "CREATE TABLE a (x)");
    fixture.migrate();
    const std::string applied_at = fixture.query("SELECT applied_at FROM _schema_migrations")[0][0].as_text();
    QCOMPARE(applied_at.size(), std::size_t{19});
    QCOMPARE(applied_at[10], ' ');
    QVERIFY(quillora::str_to_dt(applied_at).has_value());
}

void TestMigrator::shipped_migrations_build_the_schema_on_a_new_database() {
    TempHome home;
    Database db;
    db.initialize_schema();
    const auto ledger = db.conn().run([](Operation& op) {
        return op.execute("SELECT version, name FROM _schema_migrations ORDER BY version").fetch_all();
    });
    QCOMPARE(ledger, (std::vector<Row>{Row{1, "001_initial.sql"}, Row{2, "002_settings_row.sql"},
                                       Row{3, "003_feed_items_by_type.sql"}}));
    const auto settings =
        db.conn().run([](Operation& op) { return op.execute("SELECT * FROM user_settings").fetch_all(); });
    QCOMPARE(settings, (std::vector<Row>{Row{1, nullptr, nullptr, nullptr, "", nullptr, 30, 0, nullptr}}));
}

void TestMigrator::database_with_brains_but_no_ledger_is_adopted_as_version_one() {
    TempHome home;
    Database db;
    db.conn().run([](Operation& op) {
        op.execute("CREATE TABLE brains (id TEXT PRIMARY KEY, name TEXT)");
        op.execute("INSERT INTO brains VALUES ('b1', 'Kept')");
        op.execute(
            "CREATE TABLE user_settings (id INTEGER PRIMARY KEY, default_input_device TEXT, "
            "default_output_device TEXT, default_brain_id TEXT, preferred_model TEXT, data_directory TEXT, "
            "max_session_storage_days INTEGER, onboarding_complete INTEGER, feedback_opt_in INTEGER)");
        // Every database of the earlier program holds the feed table, which 003 indexes.
        op.execute(
            "CREATE TABLE chat_feed_items (id TEXT PRIMARY KEY NOT NULL, session_id TEXT, item_type TEXT, "
            "content TEXT, position INTEGER, thread_id TEXT, created_at TEXT)");
    });
    db.initialize_schema();
    const auto rows = [&](const char* sql) {
        return db.conn().run([&](Operation& op) { return op.execute(sql).fetch_all(); });
    };
    QCOMPARE(rows("SELECT version, name FROM _schema_migrations ORDER BY version"),
             (std::vector<Row>{Row{1, "001_initial.sql"}, Row{2, "002_settings_row.sql"},
                               Row{3, "003_feed_items_by_type.sql"}}));
    // 001 did not run: the tables it would have made are not there.
    QVERIFY(rows("SELECT name FROM sqlite_master WHERE name = 'questions'").empty());
    QCOMPARE(rows("SELECT * FROM brains"), (std::vector<Row>{Row{"b1", "Kept"}}));
    // 002 gave the adopted database its settings row.
    QCOMPARE(rows("SELECT id, max_session_storage_days, onboarding_complete FROM user_settings"),
             (std::vector<Row>{Row{1, 30, 0}}));
}

void TestMigrator::start_with_nothing_new_runs_no_file_again() {
    Fixture fixture;
    fixture.write("001_a.sql", "CREATE TABLE a (x); INSERT INTO a VALUES (1)");
    fixture.migrate();
    // Run again, a statement of the file would now fail and the insert would repeat.
    fixture.migrate();
    fixture.migrate();
    QCOMPARE(fixture.query("SELECT x FROM a"), (std::vector<Row>{Row{1}}));
    QCOMPARE(fixture.ledger(), (std::vector<Row>{Row{1, "001_a.sql"}}));
}

void TestMigrator::other_entries_of_the_folder_are_ignored() {
    Fixture fixture;
    fixture.write("001_a.sql", "CREATE TABLE a (x)");
    fixture.write("README.md", "not SQL at all");
    fixture.write(".DS_Store", "binary\x01\x02");
    fixture.write("002_notes.SQL", "this would fail");
    fixture.write("003_b.sql.orig", "this would fail");
    fs::create_directory(fixture.folder() / "archive");
    fixture.migrate();
    QCOMPARE(fixture.ledger(), (std::vector<Row>{Row{1, "001_a.sql"}}));
}

void TestMigrator::empty_pieces_between_semicolons_are_skipped() {
    Fixture fixture;
    fixture.write("001_a.sql", "CREATE TABLE a (x);;\n  ;\n\tINSERT INTO a VALUES (1);\n-- the end\n;\n");
    fixture.migrate();
    QCOMPARE(fixture.query("SELECT x FROM a"), (std::vector<Row>{Row{1}}));
    QCOMPARE(fixture.ledger(), (std::vector<Row>{Row{1, "001_a.sql"}}));
}

void TestMigrator::comments_are_taken_out_before_cutting_and_checking_data() {
    QTest::addColumn<std::string>("text");
    QTest::addColumn<std::string>("query");
    QTest::addColumn<std::vector<std::string>>("expected");
    const std::string tables =
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name IN ('b', 'c') ORDER BY name";
    QTest::newRow("a leading comment naming a column")
        << std::string("-- add column extra was done by 001\nALTER TABLE t ADD COLUMN fresh INTEGER;")
        << std::string("SELECT name FROM pragma_table_info('t')") << std::vector<std::string>{"id", "extra", "fresh"};
    QTest::newRow("a ; inside a line comment")
        << std::string("CREATE TABLE b (x); -- b first; then c\nCREATE TABLE c (y);") << tables
        << std::vector<std::string>{"b", "c"};
    QTest::newRow("a ; inside a block comment")
        << std::string("/* b;\n and c */ CREATE TABLE b (x);\nCREATE/**/TABLE c (y) /* unfinished at the end") << tables
        << std::vector<std::string>{"b", "c"};
    QTest::newRow("comment marks inside quotes are text")
        << std::string("CREATE TABLE \"q--\" (x);\nINSERT INTO \"q--\" VALUES ('a -- b'), ('it''s /* c */');")
        << std::string("SELECT x FROM \"q--\" ORDER BY rowid") << std::vector<std::string>{"a -- b", "it's /* c */"};
    QTest::newRow("only comments") << std::string("-- nothing yet;\n/* ; */\n")
                                   << std::string("SELECT name FROM _schema_migrations WHERE version = 2")
                                   << std::vector<std::string>{"002_x.sql"};
}

void TestMigrator::comments_are_taken_out_before_cutting_and_checking() {
    QFETCH(std::string, text);
    QFETCH(std::string, query);
    QFETCH(std::vector<std::string>, expected);
    Fixture fixture;
    fixture.write("001_t.sql", "CREATE TABLE t (id TEXT, extra TEXT)");
    fixture.write("002_x.sql", text);
    fixture.migrate();
    QCOMPARE(fixture.ledger(), (std::vector<Row>{Row{1, "001_t.sql"}, Row{2, "002_x.sql"}}));
    std::vector<std::string> found;
    for (const Row& row : fixture.query(query)) found.push_back(row[0].as_text());
    QCOMPARE(found, expected);
}

void TestMigrator::add_column_statements_data() {
    QTest::addColumn<std::string>("statement");
    QTest::addColumn<bool>("fails");
    QTest::addColumn<std::vector<std::string>>("columns");
    const std::vector<std::string> unchanged{"id", "extra"};
    QTest::newRow("existing column, upper case")
        << std::string("ALTER TABLE t ADD COLUMN extra TEXT") << false << unchanged;
    QTest::newRow("existing column, lower case")
        << std::string("alter table t add column extra text") << false << unchanged;
    QTest::newRow("existing column, across lines")
        << std::string("ALTER TABLE t\n    ADD COLUMN extra TEXT DEFAULT 'x'") << false << unchanged;
    QTest::newRow("new column") << std::string("ALTER TABLE t ADD COLUMN fresh INTEGER") << false
                                << std::vector<std::string>{"id", "extra", "fresh"};
    // Not recognised as the skip case: executed as written, the engine refuses.
    QTest::newRow("two blanks between ADD and COLUMN")
        << std::string("ALTER TABLE t ADD  COLUMN extra TEXT") << true << unchanged;
    QTest::newRow("column differs in case") << std::string("ALTER TABLE t ADD COLUMN EXTRA TEXT") << true << unchanged;
}

void TestMigrator::add_column_statements() {
    QFETCH(std::string, statement);
    QFETCH(bool, fails);
    QFETCH(std::vector<std::string>, columns);
    Fixture fixture;
    fixture.write("001_t.sql", "CREATE TABLE t (id TEXT, extra TEXT)");
    fixture.migrate();
    fixture.write("002_add.sql", statement + ";");
    if (fails) {
        QVERIFY_THROWS_EXCEPTION(DatabaseError, fixture.migrate());
        QCOMPARE(fixture.ledger(), (std::vector<Row>{Row{1, "001_t.sql"}}));
    } else {
        fixture.migrate();
        QCOMPARE(fixture.ledger(), (std::vector<Row>{Row{1, "001_t.sql"}, Row{2, "002_add.sql"}}));
    }
    QCOMPARE(fixture.columns("t"), columns);
}

void TestMigrator::name_without_a_version_ends_the_run_data() {
    QTest::addColumn<std::string>("name");
    QTest::newRow("no underscore") << std::string("notes.sql");
    QTest::newRow("words before the underscore") << std::string("v1_add.sql");
    QTest::newRow("nothing before the underscore") << std::string("_add.sql");
    QTest::newRow("letters after the digits") << std::string("2a_add.sql");
}

void TestMigrator::name_without_a_version_ends_the_run() {
    QFETCH(std::string, name);
    Fixture fixture;
    fixture.write("000_first.sql", "CREATE TABLE a (x)");
    fixture.write(name, "CREATE TABLE b (x)");
    fixture.write("~999_last.sql", "CREATE TABLE c (x)");
    QVERIFY_THROWS_EXCEPTION(quillora::ValueError, fixture.migrate());
    QCOMPARE(fixture.ledger(), (std::vector<Row>{Row{0, "000_first.sql"}}));
    QVERIFY(fixture.has_table("a"));
    QVERIFY(!fixture.has_table("b"));
    QVERIFY(!fixture.has_table("c"));
}

void TestMigrator::failing_statement_leaves_no_trace_and_runs_again_on_the_next_start() {
    Fixture fixture;
    fixture.write("001_a.sql", "CREATE TABLE a (x)");
    fixture.write("002_b.sql",
                  "CREATE TABLE b (x); ALTER TABLE a ADD COLUMN y TEXT; INSERT INTO b VALUES (1); "
                  "INSERT INTO missing VALUES (1)");
    QVERIFY_THROWS_EXCEPTION(DatabaseError, fixture.migrate());
    QCOMPARE(fixture.ledger(), (std::vector<Row>{Row{1, "001_a.sql"}}));
    // The statements before the failing one are undone with it.
    QVERIFY(!fixture.has_table("b"));
    QCOMPARE(fixture.columns("a"), std::vector<std::string>{"x"});

    fixture.write("002_b.sql", "CREATE TABLE b (x); ALTER TABLE a ADD COLUMN y TEXT; INSERT INTO b VALUES (1)");
    fixture.migrate();
    QCOMPARE(fixture.ledger(), (std::vector<Row>{Row{1, "001_a.sql"}, Row{2, "002_b.sql"}}));
    QCOMPARE(fixture.query("SELECT x FROM b"), (std::vector<Row>{Row{1}}));
    QCOMPARE(fixture.columns("a"), (std::vector<std::string>{"x", "y"}));
}

void TestMigrator::missing_folder_is_an_error_after_the_ledger_exists() {
    Fixture fixture;
    const fs::path nowhere = fixture.folder() / "nowhere";
    QVERIFY_THROWS_EXCEPTION(quillora::Error, Migrator(fixture.db().conn(), nowhere).run());
    QVERIFY(fixture.has_table("_schema_migrations"));
    QVERIFY(fixture.ledger().empty());
}

void TestMigrator::program_finds_its_own_migration_folder() {
    TempHome home;
    Database db;
    const Migrator migrator(db.conn());
    QVERIFY(migrator.migrations_dir().is_absolute());
    QVERIFY(fs::is_regular_file(migrator.migrations_dir() / "001_initial.sql"));
    QCOMPARE(migrator.migrations_dir().filename(), fs::path("migrations"));
}

QTEST_GUILESS_MAIN(TestMigrator)
#include "test_migrator.moc"
