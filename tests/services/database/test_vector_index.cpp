#include "services/database/database.h"
#include "services/database/vector_math.h"
#include "support/temp_database.h"

#include <QTest>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <thread>

using quillora::database::Blob;
using quillora::database::DatabaseError;
using quillora::database::Operation;
using quillora::database::Row;
using quillora::database::Value;
using quillora::database::VectorQuery;
using quillora::database::VectorScan;
using quillora::testing::TempDatabase;
namespace vectors = quillora::database::vectors;

Q_DECLARE_METATYPE(VectorQuery)
Q_DECLARE_METATYPE(std::vector<std::string>)

namespace {

// Wide enough that a few hundred rows fill more than one block of the copy.
constexpr std::size_t WIDTH = 8;
constexpr const char* INDEX = "points_v";

std::vector<float> random_vector(std::mt19937& random) {
    std::normal_distribution<float> normal;
    std::vector<float> values(WIDTH);
    for (float& value : values) value = normal(random);
    return values;
}

// A table of labelled points in groups under a vector index; `rows` points
// in the groups "a", "b" and "c" in turn.
void create_points(TempDatabase& temp, int rows, std::mt19937& random) {
    temp.conn().run([&](Operation& op) {
        op.execute("CREATE TABLE points (grp TEXT, v F32_BLOB(8))");
        op.execute("CREATE INDEX points_v ON points (libsql_vector_idx(v))");
        for (int i = 0; i < rows; ++i) {
            op.execute("INSERT INTO points (grp, v) VALUES (?, ?)",
                       {std::string(1, static_cast<char>('a' + i % 3)), vectors::to_blob(random_vector(random))});
        }
    });
}

void execute(TempDatabase& temp, const std::string& sql, const std::vector<Value>& parameters = {}) {
    temp.conn().run([&](Operation& op) { op.execute(sql, parameters); });
}

VectorQuery query_of(std::vector<float> vector, std::int64_t k,
                     std::optional<std::vector<std::string>> kept_groups = std::nullopt) {
    return VectorQuery{.index_name = INDEX,
                       .vector = std::move(vector),
                       .k = k,
                       .group_column = "grp",
                       .kept_groups = std::move(kept_groups)};
}

VectorScan scan_of(TempDatabase& temp, const VectorQuery& query) {
    return temp.conn().run([&](Operation& op) { return op.vector_scan(query); });
}

// The exact answer read from the table, with each row's distance.
std::vector<vectors::Neighbour> scanned_by_statement(TempDatabase& temp, const VectorQuery& query) {
    std::string sql = "SELECT vector_distance_cos(v, ?) AS d, rowid FROM points WHERE d IS NOT NULL";
    std::vector<Value> parameters{vectors::to_blob(query.vector)};
    if (query.kept_groups) {
        sql += " AND grp IN (SELECT value FROM json_each(?))";
        std::string list = "[";
        for (const std::string& group : *query.kept_groups) list += (list.size() > 1 ? ",\"" : "\"") + group + "\"";
        parameters.emplace_back(list + "]");
    }
    sql += " ORDER BY d, rowid LIMIT ?";
    parameters.emplace_back(query.k);
    std::vector<vectors::Neighbour> nearest;
    for (const Row& row : temp.rows(sql, parameters)) nearest.push_back({row[0].as_real(), row[1].as_integer()});
    return nearest;
}

// Deletes a third of the rows (among them the last ones and the nearest to
// `query`), moves some to other vectors and adds new ones.
void change_many_rows(TempDatabase& temp, const VectorQuery& query, std::mt19937& random) {
    for (const vectors::Neighbour& hit : scanned_by_statement(temp, query)) {
        execute(temp, "DELETE FROM points WHERE rowid = ?", {hit.id});
    }
    execute(temp, "DELETE FROM points WHERE rowid % 3 = 0 OR rowid > (SELECT max(rowid) - 20 FROM points)");
    temp.conn().run([&](Operation& op) {
        for (int rowid = 1; rowid < 400; rowid += 7) {
            op.execute("UPDATE points SET v = ? WHERE rowid = ?", {vectors::to_blob(random_vector(random)), rowid});
        }
        for (int i = 0; i < 150; ++i) {
            op.execute("INSERT INTO points (grp, v) VALUES ('a', ?)", {vectors::to_blob(random_vector(random))});
        }
    });
}

}  // namespace

class TestVectorIndex : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void a_scan_answers_for_the_moment_it_was_made();
    void a_scan_on_another_thread_is_not_disturbed_by_writes();
    void scans_keep_only_the_listed_groups_data();
    void scans_keep_only_the_listed_groups();
    void a_row_moved_to_another_group_is_found_there();
    void bad_searches_are_database_errors_data();
    void bad_searches_are_database_errors();
};

void TestVectorIndex::a_scan_answers_for_the_moment_it_was_made() {
    TempDatabase temp;
    std::mt19937 random(3);
    create_points(temp, 700, random);
    const VectorQuery query = query_of(random_vector(random), 25);
    const VectorScan before = scan_of(temp, query);
    const std::vector<vectors::Neighbour> expected = scanned_by_statement(temp, query);
    QCOMPARE(before.nearest(), expected);

    change_many_rows(temp, query, random);
    // The next scan brings the copy up to date; the earlier one keeps its rows.
    const VectorScan after = scan_of(temp, query);
    QCOMPARE(before.nearest(), expected);
    const std::vector<vectors::Neighbour> now = scanned_by_statement(temp, query);
    QVERIFY(now != expected);
    QCOMPARE(after.nearest(), now);
    // The statement sees the same copy.
    std::vector<std::int64_t> ids;
    const std::vector<Row> rows =
        temp.rows("SELECT id FROM vector_top_k('points_v', ?, 25)", {vectors::to_blob(query.vector)});
    for (const Row& row : rows) {
        ids.push_back(row[0].as_integer());
    }
    std::vector<std::int64_t> now_ids;
    for (const vectors::Neighbour& hit : now) now_ids.push_back(hit.id);
    QCOMPARE(ids, now_ids);
}

void TestVectorIndex::a_scan_on_another_thread_is_not_disturbed_by_writes() {
    TempDatabase temp;
    std::mt19937 random(5);
    create_points(temp, 900, random);
    const VectorQuery query = query_of(random_vector(random), 40);
    const VectorScan scan = scan_of(temp, query);
    const std::vector<vectors::Neighbour> expected = scan.nearest();
    QCOMPARE(expected, scanned_by_statement(temp, query));

    std::atomic<bool> writing = true;
    std::atomic<int> scans = 0;
    std::atomic<int> mismatches = 0;
    std::thread scanner([&] {
        while (writing || scans == 0) {
            if (scan.nearest() != expected) ++mismatches;
            ++scans;
        }
    });
    std::mt19937 writer_random(6);
    for (int round = 0; round < 3; ++round) {
        change_many_rows(temp, query, writer_random);
        // A search between the writes brings the copy up to date, so the
        // blocks the scanner reads are the ones changed.
        const VectorQuery other = query_of(random_vector(writer_random), 5);
        QCOMPARE(scan_of(temp, other).nearest(), scanned_by_statement(temp, other));
    }
    writing = false;
    scanner.join();
    QCOMPARE(mismatches.load(), 0);
    QVERIFY(scans.load() > 0);
}

void TestVectorIndex::scans_keep_only_the_listed_groups_data() {
    QTest::addColumn<std::vector<std::string>>("kept");
    QTest::newRow("one group") << std::vector<std::string>{"b"};
    QTest::newRow("two groups") << std::vector<std::string>{"c", "a"};
    QTest::newRow("a group twice") << std::vector<std::string>{"a", "a"};
    QTest::newRow("every group") << std::vector<std::string>{"a", "b", "c"};
    QTest::newRow("a group no row holds") << std::vector<std::string>{"z"};
    QTest::newRow("no group") << std::vector<std::string>{};
    QTest::newRow("texts compare exactly") << std::vector<std::string>{"A", "b "};
}

void TestVectorIndex::scans_keep_only_the_listed_groups() {
    QFETCH(std::vector<std::string>, kept);
    TempDatabase temp;
    std::mt19937 random(9);
    create_points(temp, 400, random);
    // Rows whose group is no text belong to no listed group.
    execute(temp, "INSERT INTO points (grp, v) VALUES (NULL, ?), (x'62', ?)",
            {vectors::to_blob(random_vector(random)), vectors::to_blob(random_vector(random))});
    for (int k : {1, 10, 500}) {
        const VectorQuery query = query_of(random_vector(random), k, kept);
        QCOMPARE(scan_of(temp, query).nearest(), scanned_by_statement(temp, query));
    }
}

void TestVectorIndex::a_row_moved_to_another_group_is_found_there() {
    TempDatabase temp;
    std::mt19937 random(12);
    create_points(temp, 30, random);
    const std::vector<float> query = random_vector(random);
    execute(temp, "INSERT INTO points (grp, v) VALUES ('a', ?)", {vectors::to_blob(query)});
    const std::int64_t rowid = temp.value("SELECT max(rowid) FROM points").as_integer();
    const auto nearest_in = [&](const std::string& group) {
        return scan_of(temp, query_of(query, 1, std::vector<std::string>{group})).nearest().front().id;
    };
    QCOMPARE(nearest_in("a"), rowid);

    execute(temp, "UPDATE points SET grp = 'new' WHERE rowid = ?", {rowid});
    QCOMPARE(nearest_in("new"), rowid);
    QVERIFY(nearest_in("a") != rowid);

    // A move that is rolled back leaves the row where it was.
    QVERIFY_THROWS_EXCEPTION(DatabaseError, temp.conn().run([&](Operation& op) {
        op.execute("UPDATE points SET grp = 'b' WHERE rowid = ?", {rowid});
        QCOMPARE(op.vector_scan(query_of(query, 1, std::vector<std::string>{"b"})).nearest().front().id, rowid);
        op.execute("INSERT INTO points (grp, v) VALUES ('a', x'00')");
    }));
    QCOMPARE(nearest_in("new"), rowid);
    QVERIFY(nearest_in("b") != rowid);
}

void TestVectorIndex::bad_searches_are_database_errors_data() {
    QTest::addColumn<VectorQuery>("query");
    const std::vector<float> good(WIDTH, 1.0f);
    std::vector<float> not_a_number = good;
    not_a_number[3] = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> infinite = good;
    infinite[0] = std::numeric_limits<float>::infinity();
    QTest::newRow("k of 0") << query_of(good, 0);
    QTest::newRow("negative k") << query_of(good, -5);
    QTest::newRow("narrower query") << query_of(std::vector<float>(WIDTH - 1, 1.0f), 3);
    QTest::newRow("empty query") << query_of({}, 3);
    QTest::newRow("NaN element") << query_of(not_a_number, 3);
    QTest::newRow("infinite element") << query_of(infinite, 3);
    VectorQuery unknown_index = query_of(good, 3);
    unknown_index.index_name = "no_such_index";
    QTest::newRow("unknown index") << unknown_index;
    VectorQuery unknown_column = query_of(good, 3);
    unknown_column.group_column = "no_such_column";
    QTest::newRow("unknown group column") << unknown_column;
    VectorQuery groups_without_column = query_of(good, 3, std::vector<std::string>{"a"});
    groups_without_column.group_column.reset();
    QTest::newRow("kept groups without a group column") << groups_without_column;
}

void TestVectorIndex::bad_searches_are_database_errors() {
    QFETCH(VectorQuery, query);
    TempDatabase temp;
    std::mt19937 random(1);
    create_points(temp, 5, random);
    QVERIFY_THROWS_EXCEPTION(DatabaseError, scan_of(temp, query));
}

QTEST_GUILESS_MAIN(TestVectorIndex)
#include "test_vector_index.moc"
