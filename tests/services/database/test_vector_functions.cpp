#include "core/json.h"
#include "services/database/database.h"
#include "support/temp_database.h"

#include <QTest>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>
#include <thread>

using quillora::Json;
using quillora::database::Blob;
using quillora::database::Database;
using quillora::database::DatabaseError;
using quillora::database::Operation;
using quillora::database::Row;
using quillora::database::Value;
using quillora::testing::TempDatabase;

Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(Value)

namespace {

std::vector<Row> query(TempDatabase& temp, const std::string& sql, const std::vector<Value>& parameters = {}) {
    return temp.conn().run([&](Operation& op) { return op.execute(sql, parameters).fetch_all(); });
}

void execute(TempDatabase& temp, const std::string& sql, const std::vector<Value>& parameters = {}) {
    temp.conn().run([&](Operation& op) { op.execute(sql, parameters); });
}

// A table of two-wide vectors under a vector index, labelled so that a test
// reads its results by label.
void create_items(TempDatabase& temp) {
    execute(temp, "CREATE TABLE items (label TEXT, v F32_BLOB(2))");
    execute(temp, "CREATE INDEX items_v ON items (libsql_vector_idx(v))");
}

void add_item(TempDatabase& temp, const std::string& label, const Value& vector) {
    execute(temp, "INSERT INTO items (label, v) VALUES (?, vector32(?))", {label, vector});
}

// Labels of the k nearest items, nearest first.
std::vector<std::string> nearest(TempDatabase& temp, const std::string& vector, int k) {
    std::vector<std::string> labels;
    for (const Row& row : query(temp,
                                "SELECT items.label FROM vector_top_k('items_v', vector32(?), ?) AS vtk "
                                "JOIN items ON items.rowid = vtk.id",
                                {vector, k})) {
        labels.push_back(row[0].as_text());
    }
    return labels;
}

std::vector<std::int64_t> top_k_ids(TempDatabase& temp, const std::string& index, const std::string& vector, int k) {
    std::vector<std::int64_t> ids;
    for (const Row& row : query(temp, "SELECT id FROM vector_top_k(?, vector32(?), ?)", {index, vector, k})) {
        ids.push_back(row[0].as_integer());
    }
    return ids;
}

std::string vector_text(const std::vector<float>& values) {
    Json list = Json::array();
    for (const float value : values) list.push_back(static_cast<double>(value));
    return quillora::json::dumps(list);
}

std::vector<float> random_vector(std::mt19937& random, std::size_t width) {
    std::normal_distribution<float> normal;
    std::vector<float> values(width);
    for (float& value : values) value = normal(random);
    return values;
}

Blob blob_of(const std::vector<float>& values) {
    Blob blob;
    blob.bytes.resize(values.size() * sizeof(float));
    std::memcpy(blob.bytes.data(), values.data(), blob.bytes.size());
    return blob;
}

const char* const CHUNK_INSERT =
    "INSERT INTO document_chunks (id, resource_id, filepath, chunk_index,\n"
    "start_char, end_char, text, embedding,\n"
    "source_meta, created_at)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?, vector32(?), ?, ?)";

const char* const SEARCH_HEAD =
    "SELECT dc.id, dc.resource_id, dc.filepath, dc.chunk_index,\n"
    "dc.start_char, dc.end_char, dc.text, dc.source_meta, dc.created_at,\n"
    "vector_distance_cos(dc.embedding, vector32(?)) as distance\n"
    "FROM vector_top_k('idx_chunks_embedding', vector32(?), ?) as vtk\n"
    "JOIN document_chunks dc ON dc.rowid = vtk.id\n";

std::string unfiltered_search() { return std::string(SEARCH_HEAD) + "ORDER BY distance ASC"; }

std::string filtered_search(std::size_t ids) {
    std::string places;
    for (std::size_t i = 0; i < ids; ++i) places += i ? ",?" : "?";
    return std::string(SEARCH_HEAD) + "WHERE dc.resource_id IN (" + places + ")\nORDER BY distance ASC";
}

void add_chunk(TempDatabase& temp, const std::string& id, const std::string& resource, int index,
               const std::vector<float>& embedding) {
    execute(temp, CHUNK_INSERT,
            {id, resource, "/docs/" + resource + ".md", index, 0, 10, "text of " + id, vector_text(embedding), nullptr,
             "2024-01-02T03:04:05"});
}

// A 768-wide vector pointing mostly along one axis.
std::vector<float> axis_vector(std::size_t axis, float lean = 0.0f) {
    std::vector<float> values(Database::EMBEDDING_DIMENSION, 0.0f);
    values[axis] = 1.0f;
    values[(axis + 1) % values.size()] = lean;
    return values;
}

}  // namespace

class TestVectorFunctions : public QObject {
    Q_OBJECT

private slots:
    void vector32_writes_little_endian_float32_blobs();
    void vector32_refuses_what_is_no_vector_data();
    void vector32_refuses_what_is_no_vector();
    void cosine_distance_of_known_pairs_data();
    void cosine_distance_of_known_pairs();
    void distance_of_different_widths_is_an_error();
    void distance_involving_a_zero_vector_is_null();
    void top_k_yields_ids_nearest_first();
    void top_k_larger_than_the_table_yields_every_row();
    void top_k_on_an_empty_table_yields_nothing();
    void top_k_refuses_bad_arguments_data();
    void top_k_refuses_bad_arguments();
    void top_k_never_returns_zero_or_missing_vectors();
    void top_k_follows_inserts_updates_and_deletes();
    void top_k_forgets_rolled_back_writes_data();
    void top_k_forgets_rolled_back_writes();
    void top_k_follows_replacements_and_deleting_everything();
    void top_k_sees_writes_of_another_connection();
    void top_k_survives_vacuum_and_a_rebuilt_index();
    void top_k_quotes_identifiers_read_from_the_schema();
    void top_k_accepts_only_a_plain_vector_index();
    void top_k_matches_an_exact_scan();
    void chunk_statements_run_unchanged();
    void filtered_search_ignores_nearer_chunks_of_other_resources();
    void searches_stay_exact_while_other_threads_write();
};

void TestVectorFunctions::vector32_writes_little_endian_float32_blobs() {
    TempDatabase temp;
    const std::vector<std::byte> expected{std::byte{0x00}, std::byte{0x00}, std::byte{0x80}, std::byte{0x3f},
                                          std::byte{0x00}, std::byte{0x00}, std::byte{0x00}, std::byte{0x3f}};
    const auto rows = query(
        temp, "SELECT vector32('[1, 0.5]'), vector32(' [ 1 ,0.5e0 ] '), vector32(?), vector32(NULL)", {Blob{expected}});
    QCOMPARE(rows[0][0].as_blob().bytes, expected);
    QCOMPARE(rows[0][1].as_blob().bytes, expected);
    QCOMPARE(rows[0][2].as_blob().bytes, expected);
    QVERIFY(rows[0][3].is_null());
}

void TestVectorFunctions::vector32_refuses_what_is_no_vector_data() {
    QTest::addColumn<Value>("argument");
    QTest::newRow("empty text") << Value("");
    QTest::newRow("no brackets") << Value("1, 2");
    QTest::newRow("unclosed") << Value("[1, 2");
    QTest::newRow("no element") << Value("[]");
    QTest::newRow("empty element") << Value("[1,,2]");
    QTest::newRow("word") << Value("[one]");
    QTest::newRow("too large for float32") << Value("[1e50]");
    QTest::newRow("not a number") << Value("[NaN]");
    QTest::newRow("text after the list") << Value("[1] 2");
    QTest::newRow("blob of three bytes") << Value(Blob{{std::byte{1}, std::byte{2}, std::byte{3}}});
    // The bytes of a float32 NaN and of +infinity, after a finite 1.0.
    QTest::newRow("blob holding NaN") << Value(
        Blob{{std::byte{0x00}, std::byte{0x00}, std::byte{0x80}, std::byte{0x3f}, std::byte{0x00}, std::byte{0x00},
              std::byte{0xc0}, std::byte{0x7f}}});
    QTest::newRow("blob holding infinity")
        << Value(Blob{{std::byte{0x00}, std::byte{0x00}, std::byte{0x80}, std::byte{0x3f}, std::byte{0x00},
                       std::byte{0x00}, std::byte{0x80}, std::byte{0x7f}}});
    QTest::newRow("integer") << Value(5);
}

void TestVectorFunctions::vector32_refuses_what_is_no_vector() {
    QFETCH(Value, argument);
    TempDatabase temp;
    QVERIFY_THROWS_EXCEPTION(DatabaseError, query(temp, "SELECT vector32(?)", {argument}));
}

void TestVectorFunctions::cosine_distance_of_known_pairs_data() {
    QTest::addColumn<std::string>("a");
    QTest::addColumn<std::string>("b");
    QTest::addColumn<double>("distance");
    QTest::newRow("same") << std::string("[1, 2, 3]") << std::string("[1, 2, 3]") << 0.0;
    QTest::newRow("same direction") << std::string("[2, 4, 6]") << std::string("[1, 2, 3]") << 0.0;
    QTest::newRow("orthogonal") << std::string("[1, 0]") << std::string("[0, 1]") << 1.0;
    QTest::newRow("opposite") << std::string("[1, 2]") << std::string("[-1, -2]") << 2.0;
    QTest::newRow("45 degrees") << std::string("[1, 1]") << std::string("[1, 0]") << 1.0 - std::sqrt(0.5);
}

void TestVectorFunctions::cosine_distance_of_known_pairs() {
    QFETCH(std::string, a);
    QFETCH(std::string, b);
    QFETCH(double, distance);
    TempDatabase temp;
    const auto rows =
        query(temp, "SELECT vector_distance_cos(vector32(?), vector32(?)), vector_distance_cos(?, ?)", {a, b, a, b});
    QVERIFY(std::abs(rows[0][0].as_real() - distance) < 1e-6);
    QCOMPARE(rows[0][1].as_real(), rows[0][0].as_real());
}

void TestVectorFunctions::distance_of_different_widths_is_an_error() {
    TempDatabase temp;
    QVERIFY_THROWS_EXCEPTION(DatabaseError,
                             query(temp, "SELECT vector_distance_cos(vector32('[1, 2]'), vector32('[1, 2, 3]'))"));
}

void TestVectorFunctions::distance_involving_a_zero_vector_is_null() {
    TempDatabase temp;
    const auto rows = query(temp,
                            "SELECT vector_distance_cos(vector32('[0, 0]'), vector32('[1, 2]')), "
                            "vector_distance_cos(vector32('[0, 0]'), vector32('[0, 0]')), "
                            "vector_distance_cos(NULL, vector32('[1, 2]'))");
    QCOMPARE(rows, (std::vector<Row>{Row{nullptr, nullptr, nullptr}}));
}

void TestVectorFunctions::top_k_yields_ids_nearest_first() {
    TempDatabase temp;
    create_items(temp);
    add_item(temp, "north", "[0, 1]");
    add_item(temp, "east", "[1, 0]");
    add_item(temp, "north-east", "[1, 1]");
    add_item(temp, "south", "[0, -1]");
    add_item(temp, "east-north-east", "[1, 0.3]");
    QCOMPARE(nearest(temp, "[1, 0.1]", 3), (std::vector<std::string>{"east", "east-north-east", "north-east"}));
    QCOMPARE(nearest(temp, "[0, 2]", 1), std::vector<std::string>{"north"});
    QCOMPARE(top_k_ids(temp, "items_v", "[-0.1, -1]", 2), (std::vector<std::int64_t>{4, 2}));
    // The index name is matched as the engine matches names, ignoring case.
    QCOMPARE(top_k_ids(temp, "ITEMS_V", "[0, 1]", 1), std::vector<std::int64_t>{1});
}

void TestVectorFunctions::top_k_larger_than_the_table_yields_every_row() {
    TempDatabase temp;
    create_items(temp);
    add_item(temp, "a", "[1, 0]");
    add_item(temp, "b", "[0.5, 0.5]");
    add_item(temp, "c", "[0, 1]");
    QCOMPARE(nearest(temp, "[0, 1]", 50), (std::vector<std::string>{"c", "b", "a"}));
}

void TestVectorFunctions::top_k_on_an_empty_table_yields_nothing() {
    TempDatabase temp;
    create_items(temp);
    QVERIFY(nearest(temp, "[1, 0]", 10).empty());
    QVERIFY(query(temp, unfiltered_search(), {vector_text(axis_vector(0)), vector_text(axis_vector(0)), 10}).empty());
}

void TestVectorFunctions::top_k_refuses_bad_arguments_data() {
    QTest::addColumn<std::string>("statement");
    QTest::newRow("unknown index") << std::string("SELECT id FROM vector_top_k('nowhere', vector32('[1, 0]'), 3)");
    QTest::newRow("index of another kind")
        << std::string("SELECT id FROM vector_top_k('items_label', vector32('[1, 0]'), 3)");
    QTest::newRow("table name") << std::string("SELECT id FROM vector_top_k('items', vector32('[1, 0]'), 3)");
    QTest::newRow("query of another width")
        << std::string("SELECT id FROM vector_top_k('items_v', vector32('[1, 0, 0]'), 3)");
    QTest::newRow("k zero") << std::string("SELECT id FROM vector_top_k('items_v', vector32('[1, 0]'), 0)");
    QTest::newRow("k negative") << std::string("SELECT id FROM vector_top_k('items_v', vector32('[1, 0]'), -2)");
    QTest::newRow("k not whole") << std::string("SELECT id FROM vector_top_k('items_v', vector32('[1, 0]'), 1.5)");
    QTest::newRow("k a word") << std::string("SELECT id FROM vector_top_k('items_v', vector32('[1, 0]'), 'many')");
    QTest::newRow("query NULL") << std::string("SELECT id FROM vector_top_k('items_v', NULL, 3)");
    QTest::newRow("query no vector") << std::string("SELECT id FROM vector_top_k('items_v', 'up', 3)");
    QTest::newRow("index name NULL") << std::string("SELECT id FROM vector_top_k(NULL, vector32('[1, 0]'), 3)");
    QTest::newRow("k missing") << std::string("SELECT id FROM vector_top_k('items_v', vector32('[1, 0]'))");
}

void TestVectorFunctions::top_k_refuses_bad_arguments() {
    QFETCH(std::string, statement);
    TempDatabase temp;
    create_items(temp);
    execute(temp, "CREATE INDEX items_label ON items (label)");
    add_item(temp, "a", "[1, 0]");
    QVERIFY_THROWS_EXCEPTION(DatabaseError, query(temp, statement));
}

void TestVectorFunctions::top_k_never_returns_zero_or_missing_vectors() {
    TempDatabase temp;
    create_items(temp);
    add_item(temp, "zero", "[0, 0]");
    add_item(temp, "a", "[1, 0]");
    add_item(temp, "none", nullptr);
    add_item(temp, "b", "[-1, 0]");
    QCOMPARE(nearest(temp, "[1, 0]", 10), (std::vector<std::string>{"a", "b"}));
    QVERIFY(nearest(temp, "[0, 0]", 10).empty());
}

void TestVectorFunctions::top_k_follows_inserts_updates_and_deletes() {
    TempDatabase temp;
    create_items(temp);
    add_item(temp, "east", "[1, 0]");
    add_item(temp, "north", "[0, 1]");
    QCOMPARE(nearest(temp, "[1, 0.2]", 1), std::vector<std::string>{"east"});

    add_item(temp, "closer", "[1, 0.2]");
    QCOMPARE(nearest(temp, "[1, 0.2]", 2), (std::vector<std::string>{"closer", "east"}));

    execute(temp, "UPDATE items SET v = vector32('[-1, 0]') WHERE label = 'closer'");
    QCOMPARE(nearest(temp, "[1, 0.2]", 3), (std::vector<std::string>{"east", "north", "closer"}));

    execute(temp, "UPDATE items SET v = NULL WHERE label = 'east'");
    QCOMPARE(nearest(temp, "[1, 0.2]", 3), (std::vector<std::string>{"north", "closer"}));

    execute(temp, "DELETE FROM items WHERE label = 'north'");
    QCOMPARE(nearest(temp, "[1, 0.2]", 3), std::vector<std::string>{"closer"});

    // A row whose rowid changes is found under its new id.
    execute(temp, "UPDATE items SET rowid = 100 WHERE label = 'closer'");
    QCOMPARE(top_k_ids(temp, "items_v", "[1, 0]", 3), std::vector<std::int64_t>{100});
}

void TestVectorFunctions::top_k_forgets_rolled_back_writes_data() {
    QTest::addColumn<bool>("searched_before");
    QTest::newRow("vectors loaded before the failed operation") << true;
    QTest::newRow("vectors first loaded inside it") << false;
}

void TestVectorFunctions::top_k_forgets_rolled_back_writes() {
    QFETCH(bool, searched_before);
    TempDatabase temp;
    create_items(temp);
    add_item(temp, "east", "[1, 0]");
    add_item(temp, "north", "[0, 1]");
    if (searched_before) QCOMPARE(nearest(temp, "[1, 0]", 1), std::vector<std::string>{"east"});

    struct GiveUp {};
    QVERIFY_THROWS_EXCEPTION(GiveUp, temp.conn().run([&](Operation& op) {
        op.execute("INSERT INTO items (label, v) VALUES ('ghost', vector32('[1, 0.01]'))");
        op.execute("UPDATE items SET v = vector32('[-1, 0]') WHERE label = 'east'");
        op.execute("DELETE FROM items WHERE label = 'north'");
        // The operation sees its own writes...
        const auto rows = op.execute(
                                "SELECT items.label FROM vector_top_k('items_v', vector32('[1, 0]'), 5) AS vtk "
                                "JOIN items ON items.rowid = vtk.id")
                              .fetch_all();
        QCOMPARE(rows, (std::vector<Row>{Row{"ghost"}, Row{"east"}}));
        throw GiveUp{};
    }));
    // ...and nothing of them is left once it failed.
    QCOMPARE(nearest(temp, "[1, 0]", 5), (std::vector<std::string>{"east", "north"}));
}

void TestVectorFunctions::top_k_follows_replacements_and_deleting_everything() {
    TempDatabase temp;
    execute(temp, "CREATE TABLE keyed (key TEXT UNIQUE, v F32_BLOB(2))");
    execute(temp, "CREATE INDEX keyed_v ON keyed (libsql_vector_idx(v))");
    execute(temp, "INSERT INTO keyed VALUES ('a', vector32('[1, 0]'))");
    execute(temp, "INSERT INTO keyed VALUES ('b', vector32('[0, 1]'))");
    QCOMPARE(top_k_ids(temp, "keyed_v", "[1, 0]", 5), (std::vector<std::int64_t>{1, 2}));

    // The conflicting row 1 goes and the new row gets rowid 3.
    execute(temp, "INSERT OR REPLACE INTO keyed VALUES ('a', vector32('[1, 0.1]'))");
    QCOMPARE(top_k_ids(temp, "keyed_v", "[1, 0]", 5), (std::vector<std::int64_t>{3, 2}));

    execute(temp, "DELETE FROM keyed");
    QVERIFY(top_k_ids(temp, "keyed_v", "[1, 0]", 5).empty());
    execute(temp, "INSERT INTO keyed VALUES ('c', vector32('[0, 1]'))");
    QCOMPARE(top_k_ids(temp, "keyed_v", "[1, 0]", 5), std::vector<std::int64_t>{1});
}

void TestVectorFunctions::top_k_sees_writes_of_another_connection() {
    TempDatabase temp;
    create_items(temp);
    add_item(temp, "east", "[1, 0]");
    QCOMPARE(nearest(temp, "[0, 1]", 5), std::vector<std::string>{"east"});
    {
        Database other(temp.path().string());
        other.conn().run([](Operation& op) {
            op.execute("INSERT INTO items (label, v) VALUES ('north', vector32('[0, 1]'))");
            op.execute("DELETE FROM items WHERE label = 'east'");
        });
    }
    QCOMPARE(nearest(temp, "[0, 1]", 5), std::vector<std::string>{"north"});
}

void TestVectorFunctions::top_k_survives_vacuum_and_a_rebuilt_index() {
    TempDatabase temp;
    create_items(temp);
    add_item(temp, "first", "[0, 1]");
    add_item(temp, "east", "[1, 0]");
    add_item(temp, "north", "[0.1, 1]");
    execute(temp, "DELETE FROM items WHERE label = 'first'");
    QCOMPARE(nearest(temp, "[1, 0]", 2), (std::vector<std::string>{"east", "north"}));

    // VACUUM may number the rows afresh. It cannot run inside the operation's
    // transaction, so the test steps out of it and back in.
    temp.conn().run([](Operation& op) {
        op.execute("COMMIT");
        op.execute("VACUUM");
        op.execute("BEGIN");
    });
    QCOMPARE(nearest(temp, "[1, 0]", 2), (std::vector<std::string>{"east", "north"}));

    execute(temp, "DROP INDEX items_v");
    QVERIFY_THROWS_EXCEPTION(DatabaseError, nearest(temp, "[1, 0]", 2));
    execute(temp, "CREATE INDEX items_v ON items (libsql_vector_idx(v))");
    QCOMPARE(nearest(temp, "[0, 1]", 2), (std::vector<std::string>{"north", "east"}));
}

void TestVectorFunctions::top_k_quotes_identifiers_read_from_the_schema() {
    TempDatabase temp;
    execute(temp, "CREATE TABLE \"odd \"\"name\"\"; DROP TABLE brains\" (\"my vec\" F32_BLOB(2), label TEXT)");
    execute(temp,
            "CREATE INDEX \"odd idx\" ON \"odd \"\"name\"\"; DROP TABLE brains\" (libsql_vector_idx(\"my vec\"))");
    execute(temp, "INSERT INTO \"odd \"\"name\"\"; DROP TABLE brains\" VALUES (vector32('[1, 0]'), 'east')");
    execute(temp, "INSERT INTO \"odd \"\"name\"\"; DROP TABLE brains\" VALUES (vector32('[0, 1]'), 'north')");
    QCOMPARE(top_k_ids(temp, "odd idx", "[0, 1]", 2), (std::vector<std::int64_t>{2, 1}));
    QCOMPARE(query(temp, "SELECT COUNT(*) FROM brains"), std::vector<Row>{Row{0}});
}

void TestVectorFunctions::top_k_accepts_only_a_plain_vector_index() {
    TempDatabase temp;
    create_items(temp);
    execute(temp, "CREATE INDEX with_option ON items (libsql_vector_idx(v, 'metric=cosine'))");
    execute(temp, "CREATE INDEX with_second_column ON items (libsql_vector_idx(v), label)");
    execute(temp, "CREATE INDEX partial ON items (libsql_vector_idx(v)) WHERE label IS NOT NULL");
    execute(temp, "CREATE TABLE plain (v BLOB)");
    execute(temp, "CREATE INDEX plain_v ON plain (libsql_vector_idx(v))");
    add_item(temp, "east", "[1, 0]");
    QCOMPARE(top_k_ids(temp, "with_option", "[1, 0]", 1), std::vector<std::int64_t>{1});
    QVERIFY_THROWS_EXCEPTION(DatabaseError, top_k_ids(temp, "with_second_column", "[1, 0]", 1));
    QVERIFY_THROWS_EXCEPTION(DatabaseError, top_k_ids(temp, "partial", "[1, 0]", 1));
    // A column that is not declared as a float32 vector has no width to check against.
    QVERIFY_THROWS_EXCEPTION(DatabaseError, top_k_ids(temp, "plain_v", "[1, 0]", 1));
    // The index expression refuses what is no vector.
    QVERIFY_THROWS_EXCEPTION(DatabaseError, execute(temp, "INSERT INTO plain VALUES ('[1, 0]')"));
}

void TestVectorFunctions::top_k_matches_an_exact_scan() {
    TempDatabase temp;
    constexpr std::size_t WIDTH = 37;  // not a multiple of the distance loop's lanes
    execute(temp, "CREATE TABLE points (v F32_BLOB(37))");
    execute(temp, "CREATE INDEX points_v ON points (libsql_vector_idx(v))");
    std::mt19937 random(7);
    temp.conn().run([&](Operation& op) {
        for (int i = 0; i < 300; ++i)
            op.execute("INSERT INTO points VALUES (?)", {blob_of(random_vector(random, WIDTH))});
    });
    for (int round = 0; round < 20; ++round) {
        const std::string vector = vector_text(random_vector(random, WIDTH));
        const int k = 1 + round * 3;
        std::vector<std::int64_t> scanned;
        for (const Row& row :
             query(temp, "SELECT rowid FROM points ORDER BY vector_distance_cos(v, vector32(?)), rowid LIMIT ?",
                   {vector, k})) {
            scanned.push_back(row[0].as_integer());
        }
        QCOMPARE(top_k_ids(temp, "points_v", vector, k), scanned);
    }
}

void TestVectorFunctions::chunk_statements_run_unchanged() {
    TempDatabase temp;
    temp.conn().run([](Operation& op) { op.execute("SELECT 1"); });
    add_chunk(temp, "c0", "r1", 0, axis_vector(0));
    add_chunk(temp, "c1", "r1", 1, axis_vector(0, 0.5f));
    add_chunk(temp, "c2", "r2", 0, axis_vector(0, 2.0f));
    add_chunk(temp, "c3", "r2", 1, axis_vector(5));

    const std::string query_text = vector_text(axis_vector(0));
    const auto hits = query(temp, unfiltered_search(), {query_text, query_text, 3});
    QCOMPARE(hits.size(), std::size_t{3});
    QCOMPARE(hits[0][0].as_text(), std::string("c0"));
    QCOMPARE(hits[1][0].as_text(), std::string("c1"));
    QCOMPARE(hits[2][0].as_text(), std::string("c2"));
    QVERIFY(std::abs(1.0 - hits[0][9].as_real() - 1.0) < 1e-6);  // the query itself: similarity 1
    QVERIFY(hits[0][9].as_real() <= hits[1][9].as_real() && hits[1][9].as_real() <= hits[2][9].as_real());
    QCOMPARE(hits[0][1].as_text(), std::string("r1"));
    QCOMPARE(hits[0][6].as_text(), std::string("text of c0"));
    QVERIFY(hits[0][7].is_null());
    QCOMPARE(hits[0][8].as_text(), std::string("2024-01-02T03:04:05"));

    const std::string one_id = filtered_search(1);
    QCOMPARE(std::count(one_id.begin() + static_cast<std::ptrdiff_t>(one_id.find("IN (")), one_id.end(), '?'), 1);
    const auto filtered = query(temp, one_id, {query_text, query_text, 2 * 3, "r2"});
    QCOMPARE(filtered.size(), std::size_t{2});
    QCOMPARE(filtered[0][0].as_text(), std::string("c2"));
    QCOMPARE(filtered[1][0].as_text(), std::string("c3"));
    const auto two_ids = query(temp, filtered_search(2), {query_text, query_text, 2 * 1, "r2", "r1"});
    QCOMPARE(two_ids.size(), std::size_t{2});

    QCOMPARE(query(temp, "SELECT COUNT(*) FROM document_chunks WHERE resource_id = ?", {"r1"}),
             std::vector<Row>{Row{2}});
    const auto chunks = query(temp,
                              "SELECT id, resource_id, filepath, chunk_index, start_char, end_char, text, source_meta, "
                              "created_at FROM document_chunks WHERE resource_id = ? ORDER BY chunk_index",
                              {"r2"});
    QCOMPARE(chunks.size(), std::size_t{2});
    QCOMPARE(chunks[0][0].as_text(), std::string("c2"));
    execute(temp, "DELETE FROM document_chunks WHERE resource_id = ?", {"r1"});
    const auto after = query(temp, unfiltered_search(), {query_text, query_text, 10});
    QCOMPARE(after.size(), std::size_t{2});
    QCOMPARE(after[0][0].as_text(), std::string("c2"));
}

void TestVectorFunctions::filtered_search_ignores_nearer_chunks_of_other_resources() {
    TempDatabase temp;
    for (int i = 0; i < 4; ++i) add_chunk(temp, "near" + std::to_string(i), "other", i, axis_vector(0, 0.1f * i));
    add_chunk(temp, "far", "mine", 0, axis_vector(9));
    const std::string query_text = vector_text(axis_vector(0));
    // limit 2: only the 4 nearest chunks of the whole table are candidates.
    QVERIFY(query(temp, filtered_search(1), {query_text, query_text, 4, "mine"}).empty());
    QCOMPARE(query(temp, filtered_search(1), {query_text, query_text, 5, "mine"}).size(), std::size_t{1});
}

// An indexing thread stores and deletes batches, question threads search,
// and every search agrees with an exact scan run in the same operation.
void TestVectorFunctions::searches_stay_exact_while_other_threads_write() {
    TempDatabase temp;
    std::atomic<bool> writing = true;
    std::atomic<int> mismatches = 0;
    std::atomic<int> searches = 0;
    std::atomic<int> errors = 0;
    std::thread indexer([&] {
        std::mt19937 random(11);
        try {
            for (int batch = 0; batch < 30; ++batch) {
                temp.conn().run([&](Operation& op) {
                    for (int i = 0; i < 10; ++i) {
                        op.execute(CHUNK_INSERT, {"b" + std::to_string(batch) + "-" + std::to_string(i),
                                                  "r" + std::to_string(batch % 3), "/f", i, 0, 1, "t",
                                                  blob_of(random_vector(random, Database::EMBEDDING_DIMENSION)),
                                                  nullptr, "2024-01-01T00:00:00"});
                    }
                });
                if (batch % 4 == 3) {
                    temp.conn().run([&](Operation& op) {
                        op.execute("DELETE FROM document_chunks WHERE resource_id = ?",
                                   {"r" + std::to_string(batch % 3)});
                    });
                }
                if (batch % 5 == 4) {
                    try {
                        temp.conn().run([&](Operation& op) {
                            op.execute(CHUNK_INSERT, {"failing", "r9", "/f", 0, 0, 1, "t",
                                                      blob_of(random_vector(random, Database::EMBEDDING_DIMENSION)),
                                                      nullptr, "2024-01-01T00:00:00"});
                            op.execute(CHUNK_INSERT, {"failing", "r9", "/f", 0, 0, 1, "t", nullptr, nullptr, nullptr});
                        });
                    } catch (const DatabaseError&) {}
                }
            }
        } catch (...) {
            ++errors;
        }
        writing = false;
    });
    std::vector<std::thread> questions;
    for (int q = 0; q < 3; ++q) {
        questions.emplace_back([&, q] {
            std::mt19937 random(100 + q);
            try {
                while (writing) {
                    const std::string vector = vector_text(random_vector(random, Database::EMBEDDING_DIMENSION));
                    temp.conn().run([&](Operation& op) {
                        const auto searched =
                            op.execute("SELECT id FROM vector_top_k('idx_chunks_embedding', vector32(?), 5)", {vector})
                                .fetch_all();
                        const auto scanned = op.execute(
                                                   "SELECT rowid FROM document_chunks ORDER BY "
                                                   "vector_distance_cos(embedding, vector32(?)), rowid LIMIT 5",
                                                   {vector})
                                                 .fetch_all();
                        if (searched != scanned) ++mismatches;
                        const auto leaked =
                            op.execute("SELECT COUNT(*) FROM document_chunks WHERE resource_id = 'r9'").fetch_all();
                        if (leaked[0][0].as_integer() != 0) ++mismatches;
                    });
                    ++searches;
                }
            } catch (...) {
                ++errors;
            }
        });
    }
    indexer.join();
    for (auto& thread : questions) thread.join();
    QCOMPARE(errors.load(), 0);
    QCOMPARE(mismatches.load(), 0);
    QVERIFY(searches.load() > 0);
}

QTEST_GUILESS_MAIN(TestVectorFunctions)
#include "test_vector_functions.moc"
