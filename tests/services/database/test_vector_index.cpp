#include "services/database/database.h"
#include "services/database/vector_functions.h"
#include "services/database/vector_math.h"
#include "support/temp_database.h"

#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <random>
#include <thread>

using quillora::database::Blob;
using quillora::database::Database;
using quillora::database::DatabaseError;
using quillora::database::Operation;
using quillora::database::Row;
using quillora::database::StaleVectorScan;
using quillora::database::Value;
using quillora::database::VectorFunctions;
using quillora::database::VectorQuery;
using quillora::database::VectorScan;
using quillora::testing::TempDatabase;
namespace vectors = quillora::database::vectors;

Q_DECLARE_METATYPE(VectorQuery)
Q_DECLARE_METATYPE(std::vector<std::string>)
Q_DECLARE_METATYPE(std::optional<std::vector<std::string>>)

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

// The exact search as a statement over `table` (columns grp and v).
std::pair<std::string, std::vector<Value>> exact_statement(const VectorQuery& query, const std::string& table) {
    std::string sql = "SELECT vector_distance_cos(v, ?) AS d, rowid FROM " + table + " WHERE d IS NOT NULL";
    std::vector<Value> parameters{vectors::to_blob(query.vector)};
    if (query.kept_groups) {
        sql += " AND grp IN (SELECT value FROM json_each(?))";
        std::string list = "[";
        for (const std::string& group : *query.kept_groups) list += (list.size() > 1 ? ",\"" : "\"") + group + "\"";
        parameters.emplace_back(list + "]");
    }
    sql += " ORDER BY d, rowid LIMIT ?";
    parameters.emplace_back(query.k);
    return {sql, parameters};
}

// The exact answer read from the table, with each row's distance.
std::vector<vectors::Neighbour> scanned_by_statement(TempDatabase& temp, const VectorQuery& query,
                                                     const std::string& table = "points") {
    const auto [sql, parameters] = exact_statement(query, table);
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

// ------------------------------------------------ 768-wide embeddings

constexpr std::size_t EMBEDDING_WIDTH = Database::EMBEDDING_DIMENSION;

std::vector<float> unit_vector(std::mt19937& random, std::size_t width = EMBEDDING_WIDTH) {
    std::vector<float> values(width);
    std::normal_distribution<float> normal;
    double sum = 0;
    for (float& value : values) {
        value = normal(random);
        sum += static_cast<double>(value) * value;
    }
    for (float& value : values) value = static_cast<float>(value / std::sqrt(sum));
    return values;
}

// `base` moved by about `distance` in a random direction.
std::vector<float> moved(const std::vector<float>& base, float distance, std::mt19937& random) {
    const std::vector<float> direction = unit_vector(random, base.size());
    std::vector<float> values = base;
    for (std::size_t i = 0; i < values.size(); ++i) values[i] += distance * direction[i];
    return values;
}

// How the rows of an embeddings table and the queries of a test are made.
struct EmbeddingSet {
    std::function<std::vector<float>(std::mt19937&, const std::vector<std::vector<float>>& stored)> row;
    std::function<std::vector<float>(std::mt19937&, const std::vector<std::vector<float>>& stored)> query;
};

// A table of 768-wide vectors in the groups "a" to "e" under a vector index.
std::vector<std::vector<float>> create_embeddings(TempDatabase& temp, int rows, const EmbeddingSet& set,
                                                  std::mt19937& random) {
    std::vector<std::vector<float>> stored;
    temp.conn().run([&](Operation& op) {
        op.execute("CREATE TABLE embeddings (grp TEXT, v F32_BLOB(768))");
        op.execute("CREATE INDEX embeddings_v ON embeddings (libsql_vector_idx(v))");
        for (int i = 0; i < rows; ++i) {
            stored.push_back(set.row(random, stored));
            op.execute("INSERT INTO embeddings (grp, v) VALUES (?, ?)",
                       {std::string(1, static_cast<char>('a' + (i / 40) % 5)), vectors::to_blob(stored.back())});
        }
    });
    return stored;
}

// ------------------------------------------------ a bare connection

// An engine connection of its own with the vector functions on it, its
// turns taken as the database connection takes them, so a test can look at
// what the index holds while its groups come and go.
class BareVectors {
public:
    explicit BareVectors(std::chrono::milliseconds release_after) {
        QVERIFY(folder_.isValid());
        const std::string path = (folder_.path() + "/bare.db").toStdString();
        QCOMPARE(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
        functions_ = std::make_unique<VectorFunctions>(
            db_, [this](const std::function<void()>& work) { within_turn(work); }, release_after);
    }
    ~BareVectors() {
        functions_.reset();
        sqlite3_close(db_);
    }
    BareVectors(const BareVectors&) = delete;
    BareVectors& operator=(const BareVectors&) = delete;

    // Runs `work` within a turn: at once when this thread has it.
    void within_turn(const std::function<void()>& work) {
        if (owner_.load() == std::this_thread::get_id()) return work();
        const std::lock_guard lock(turn_);
        owner_ = std::this_thread::get_id();
        struct Release {
            std::atomic<std::thread::id>& owner;
            ~Release() { owner = std::thread::id{}; }
        } release{owner_};
        work();
    }

    void execute(const std::string& sql, const std::vector<float>& vector = {}) {
        within_turn([&] {
            sqlite3_stmt* statement = nullptr;
            QCOMPARE(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr), SQLITE_OK);
            if (!vector.empty()) {
                sqlite3_bind_blob(statement, 1, vector.data(), static_cast<int>(vector.size() * sizeof(float)),
                                  SQLITE_TRANSIENT);
            }
            QCOMPARE(sqlite3_step(statement), SQLITE_DONE);
            sqlite3_finalize(statement);
        });
    }

    VectorScan scan(const VectorQuery& query) {
        std::optional<VectorScan> scan;
        within_turn([&] { scan.emplace(functions_->scan(query)); });
        return *scan;
    }

    std::size_t loaded_rows() {
        std::size_t rows = 0;
        within_turn([&] { rows = functions_->loaded_rows(); });
        return rows;
    }

    std::size_t resident_bytes() {
        std::size_t bytes = 0;
        within_turn([&] { bytes = functions_->resident_bytes(); });
        return bytes;
    }

    std::vector<vectors::Neighbour> exact(const VectorQuery& query) {
        const auto [sql, parameters] = exact_statement(query, "points");
        std::vector<vectors::Neighbour> nearest;
        within_turn([&] {
            sqlite3_stmt* statement = nullptr;
            QCOMPARE(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr), SQLITE_OK);
            const Blob& blob = parameters[0].as_blob();
            sqlite3_bind_blob(statement, 1, blob.bytes.data(), static_cast<int>(blob.bytes.size()), SQLITE_TRANSIENT);
            int next = 2;
            if (query.kept_groups) {
                const std::string& list = parameters[1].as_text();
                sqlite3_bind_text(statement, next++, list.c_str(), -1, SQLITE_TRANSIENT);
            }
            sqlite3_bind_int64(statement, next, query.k);
            while (sqlite3_step(statement) == SQLITE_ROW) {
                nearest.push_back({sqlite3_column_double(statement, 0), sqlite3_column_int64(statement, 1)});
            }
            sqlite3_finalize(statement);
        });
        return nearest;
    }

private:
    QTemporaryDir folder_;
    sqlite3* db_ = nullptr;
    std::mutex turn_;
    std::atomic<std::thread::id> owner_{};
    std::unique_ptr<VectorFunctions> functions_;
};

// The points of create_points on a bare connection: `rows` points in the
// groups "a", "b" and "c" in turn.
void create_bare_points(BareVectors& bare, int rows, std::mt19937& random) {
    bare.execute("CREATE TABLE points (grp TEXT, v F32_BLOB(8))");
    bare.execute("CREATE INDEX points_v ON points (libsql_vector_idx(v))");
    bare.execute("BEGIN");
    for (int i = 0; i < rows; ++i) {
        bare.execute("INSERT INTO points (grp, v) VALUES ('" + std::string(1, static_cast<char>('a' + i % 3)) + "', ?)",
                     random_vector(random));
    }
    bare.execute("COMMIT");
}

}  // namespace

Q_DECLARE_METATYPE(EmbeddingSet)

class TestVectorIndex : public QObject {
    Q_OBJECT

private slots:
    void a_scan_answers_for_the_moment_it_was_made();
    void a_scan_on_another_thread_is_not_disturbed_by_writes();
    void scans_keep_only_the_listed_groups_data();
    void scans_keep_only_the_listed_groups();
    void a_row_moved_to_another_group_is_found_there();
    void bad_searches_are_database_errors_data();
    void bad_searches_are_database_errors();
    void searches_match_the_exact_statement_on_embeddings_data();
    void searches_match_the_exact_statement_on_embeddings();
    void a_search_of_some_groups_loads_only_those();
    void groups_no_search_needs_are_released();
    void kept_vectors_go_with_the_scans_that_needed_them();
    void a_scan_cannot_answer_once_another_connection_changed_the_file();
    void a_scan_made_in_a_failed_operation_cannot_answer_after_it();
    void a_load_that_fails_leaves_nothing_behind_data();
    void a_load_that_fails_leaves_nothing_behind();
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

void TestVectorIndex::searches_match_the_exact_statement_on_embeddings_data() {
    QTest::addColumn<EmbeddingSet>("set");
    // Chunks of ten topics, one in twenty a near-copy of an earlier chunk;
    // questions about a chunk, about a topic, and about nothing stored.
    const auto topics = std::make_shared<std::vector<std::vector<float>>>();
    std::mt19937 topic_random(17);
    for (int t = 0; t < 10; ++t) topics->push_back(unit_vector(topic_random));
    QTest::newRow("clustered, with near-duplicates")
        << EmbeddingSet{[topics](std::mt19937& random, const std::vector<std::vector<float>>& stored) {
                            if (!stored.empty() && random() % 20 == 0)
                                return moved(stored[random() % stored.size()], 0.02f, random);
                            return moved((*topics)[random() % topics->size()], 0.8f, random);
                        },
                        [topics](std::mt19937& random, const std::vector<std::vector<float>>& stored) {
                            switch (random() % 4) {
                                case 0:
                                case 1:
                                    return moved(stored[random() % stored.size()], 0.3f, random);
                                case 2:
                                    return moved((*topics)[random() % topics->size()], 0.5f, random);
                                default:
                                    return unit_vector(random);
                            }
                        }};
    // Half the rows repeat one of three vectors exactly: the ties reach
    // across every k.
    const auto repeated = std::make_shared<std::vector<std::vector<float>>>();
    for (int r = 0; r < 3; ++r) repeated->push_back(unit_vector(topic_random));
    QTest::newRow("many equal vectors") << EmbeddingSet{
        [repeated](std::mt19937& random, const std::vector<std::vector<float>>&) {
            return random() % 2 == 0 ? (*repeated)[random() % 3] : unit_vector(random);
        },
        [repeated](std::mt19937& random, const std::vector<std::vector<float>>&) {
            return moved((*repeated)[random() % 3], 0.1f, random);
        }};
    QTest::newRow("magnitudes from 1e-12 to 1e12") << EmbeddingSet{
        [](std::mt19937& random, const std::vector<std::vector<float>>&) {
            std::vector<float> values = unit_vector(random);
            const float magnitude = std::pow(10.0f, static_cast<float>(static_cast<int>(random() % 25) - 12));
            for (float& value : values) value *= magnitude;
            return values;
        },
        [](std::mt19937& random, const std::vector<std::vector<float>>& stored) {
            return moved(stored[random() % stored.size()], 0.5f, random);
        }};
    // Rows whose every element lies just short of halfway between two
    // bytes, towards the query or away from it: the bytes misjudge their
    // distance by nearly as much as the bounds allow. The first element is the largest,
    // so the bytes' scale is exactly 1.
    const auto signs = std::make_shared<std::vector<float>>(EMBEDDING_WIDTH);
    for (float& sign : *signs) sign = topic_random() % 2 == 0 ? 1.0f : -1.0f;
    QTest::newRow("rounding that leans towards the query") << EmbeddingSet{
        [signs](std::mt19937& random, const std::vector<std::vector<float>>&) {
            std::vector<float> values(EMBEDDING_WIDTH);
            const float lean = 0.49f * static_cast<float>(static_cast<int>(random() % 3) - 1);
            values[0] = 127.0f;
            for (std::size_t i = 1; i < values.size(); ++i) {
                values[i] = static_cast<float>(static_cast<int>(random() % 41) - 20) + lean * (*signs)[i];
            }
            return values;
        },
        [signs](std::mt19937& random, const std::vector<std::vector<float>>&) {
            std::vector<float> values = *signs;
            values[0] = static_cast<float>(random() % 40);
            return values;
        }};
    // Every vector leans the same way, as text embeddings do: the distances
    // crowd together.
    const auto common = std::make_shared<std::vector<float>>(unit_vector(topic_random));
    QTest::newRow("one common direction") << EmbeddingSet{
        [common](std::mt19937& random, const std::vector<std::vector<float>>&) { return moved(*common, 0.3f, random); },
        [common](std::mt19937& random, const std::vector<std::vector<float>>&) {
            return moved(*common, 0.3f, random);
        }};
}

void TestVectorIndex::searches_match_the_exact_statement_on_embeddings() {
    QFETCH(EmbeddingSet, set);
    TempDatabase temp;
    std::mt19937 random(23);
    const std::vector<std::vector<float>> stored = create_embeddings(temp, 1200, set, random);
    const std::vector<std::optional<std::vector<std::string>>> filters{std::nullopt, std::vector<std::string>{"b"},
                                                                       std::vector<std::string>{"a", "d", "e"}};
    for (int q = 0; q < 12; ++q) {
        const std::vector<float> vector = set.query(random, stored);
        for (const std::int64_t k : {1, 10, 30}) {
            for (const auto& kept : filters) {
                const VectorQuery query{
                    .index_name = "embeddings_v", .vector = vector, .k = k, .group_column = "grp", .kept_groups = kept};
                QCOMPARE(scan_of(temp, query).nearest(), scanned_by_statement(temp, query, "embeddings"));
            }
        }
    }
}

void TestVectorIndex::a_search_of_some_groups_loads_only_those() {
    BareVectors bare(VectorFunctions::RELEASE_AFTER);
    std::mt19937 random(21);
    create_bare_points(bare, 300, random);
    QCOMPARE(bare.loaded_rows(), std::size_t{0});
    VectorQuery query = query_of(random_vector(random), 10, std::vector<std::string>{"b"});
    QCOMPARE(bare.scan(query).nearest(), bare.exact(query));
    QCOMPARE(bare.loaded_rows(), std::size_t{100});
    query.kept_groups = std::vector<std::string>{"b", "c"};
    QCOMPARE(bare.scan(query).nearest(), bare.exact(query));
    QCOMPARE(bare.loaded_rows(), std::size_t{200});
    query.kept_groups.reset();
    QCOMPARE(bare.scan(query).nearest(), bare.exact(query));
    QCOMPARE(bare.loaded_rows(), std::size_t{300});
}

void TestVectorIndex::groups_no_search_needs_are_released() {
    BareVectors bare(std::chrono::milliseconds(400));
    std::mt19937 random(22);
    create_bare_points(bare, 300, random);
    const VectorQuery in_a = query_of(random_vector(random), 10, std::vector<std::string>{"a"});
    const VectorQuery in_b = query_of(random_vector(random), 10, std::vector<std::string>{"b"});
    QCOMPARE(bare.scan(in_b).nearest(), bare.exact(in_b));
    QCOMPARE(bare.scan(in_a).nearest(), bare.exact(in_a));
    QCOMPARE(bare.loaded_rows(), std::size_t{200});

    // Group a is searched on and stays; group b goes once unused.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (bare.loaded_rows() != 100 && std::chrono::steady_clock::now() < deadline) {
        QCOMPARE(bare.scan(in_a).nearest(), bare.exact(in_a));
        QTest::qWait(20);
    }
    QCOMPARE(bare.loaded_rows(), std::size_t{100});
    // Without searches everything goes, and the next search loads again.
    QTRY_COMPARE_WITH_TIMEOUT(bare.loaded_rows(), std::size_t{0}, 20000);
    QCOMPARE(bare.resident_bytes(), std::size_t{0});
    QCOMPARE(bare.scan(in_b).nearest(), bare.exact(in_b));
    QCOMPARE(bare.loaded_rows(), std::size_t{100});
}

void TestVectorIndex::kept_vectors_go_with_the_scans_that_needed_them() {
    BareVectors bare(VectorFunctions::RELEASE_AFTER);
    std::mt19937 random(24);
    create_bare_points(bare, 600, random);
    const VectorQuery query = query_of(random_vector(random), 20);
    std::optional<VectorScan> scan = bare.scan(query);
    const std::vector<vectors::Neighbour> expected = bare.exact(query);
    const std::size_t before = bare.resident_bytes();

    // The scan may still need every row's vector: they are kept for it.
    bare.execute("DELETE FROM points");
    QVERIFY(bare.resident_bytes() >= before + 600 * WIDTH * sizeof(float));
    QCOMPARE(scan->nearest(), expected);
    // Once it is gone, the next scan lets them go.
    scan.reset();
    QVERIFY(bare.scan(query).nearest().empty());
    QVERIFY(bare.resident_bytes() < before);
}

void TestVectorIndex::a_scan_cannot_answer_once_another_connection_changed_the_file() {
    TempDatabase temp;
    std::mt19937 random(25);
    create_points(temp, 300, random);
    const VectorQuery query = query_of(random_vector(random), 5);
    const VectorScan scan = scan_of(temp, query);
    const std::vector<vectors::Neighbour> nearest = scanned_by_statement(temp, query);
    {
        Database other(temp.path().string());
        other.conn().run([&](Operation& op) {
            op.execute("UPDATE points SET v = ? WHERE rowid = ?",
                       {vectors::to_blob(random_vector(random)), nearest.front().id});
        });
    }
    // Its rows' vectors of before are gone from the table.
    QVERIFY_THROWS_EXCEPTION(StaleVectorScan, scan.nearest());
    QCOMPARE(scan_of(temp, query).nearest(), scanned_by_statement(temp, query));
}

void TestVectorIndex::a_scan_made_in_a_failed_operation_cannot_answer_after_it() {
    TempDatabase temp;
    std::mt19937 random(26);
    create_points(temp, 300, random);
    const VectorQuery query = query_of(random_vector(random), 5);
    QCOMPARE(scan_of(temp, query).nearest(), scanned_by_statement(temp, query));

    // The scan saw a row moved next to the query, which the rollback took back.
    std::optional<VectorScan> inside;
    struct GiveUp {};
    QVERIFY_THROWS_EXCEPTION(GiveUp, temp.conn().run([&](Operation& op) {
        op.execute("UPDATE points SET v = ? WHERE rowid = 1", {vectors::to_blob(query.vector)});
        inside.emplace(op.vector_scan(query));
        throw GiveUp{};
    }));
    QVERIFY_THROWS_EXCEPTION(StaleVectorScan, inside->nearest());
    QCOMPARE(scan_of(temp, query).nearest(), scanned_by_statement(temp, query));
}

void TestVectorIndex::a_load_that_fails_leaves_nothing_behind_data() {
    QTest::addColumn<std::optional<std::vector<std::string>>>("kept");
    QTest::newRow("a group") << std::optional<std::vector<std::string>>(std::vector<std::string>{"b"});
    QTest::newRow("every row") << std::optional<std::vector<std::string>>();
}

// A row in the middle of group b holds a vector of one element: loading it
// fails, and once the row is mended a search finds every row of the group.
void TestVectorIndex::a_load_that_fails_leaves_nothing_behind() {
    QFETCH(std::optional<std::vector<std::string>>, kept);
    TempDatabase temp;
    std::mt19937 random(27);
    temp.conn().run([&](Operation& op) {
        op.execute("CREATE TABLE points (grp TEXT, v F32_BLOB(8))");
        op.execute("CREATE INDEX points_v ON points (libsql_vector_idx(v))");
        for (int i = 0; i < 101; ++i) {
            op.execute("INSERT INTO points (grp, v) VALUES ('b', ?)",
                       {i == 50 ? Value(Blob{std::vector<std::byte>(4)}) : vectors::to_blob(random_vector(random))});
        }
    });
    const VectorQuery query = query_of(random_vector(random), 100, kept);
    QVERIFY_THROWS_EXCEPTION(DatabaseError, scan_of(temp, query));
    execute(temp, "UPDATE points SET v = ? WHERE rowid = 51", {vectors::to_blob(random_vector(random))});
    QCOMPARE(scan_of(temp, query).nearest(), scanned_by_statement(temp, query));
}

QTEST_GUILESS_MAIN(TestVectorIndex)
#include "test_vector_index.moc"
