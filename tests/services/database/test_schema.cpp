#include "services/database/database.h"
#include "support/temp_database.h"

#include <QTest>

using quillora::database::DatabaseError;
using quillora::database::Operation;
using quillora::database::Row;
using quillora::testing::TempDatabase;

Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(std::vector<std::string>)

namespace {

std::vector<Row> query(TempDatabase& temp, const std::string& sql,
                       const std::vector<quillora::database::Value>& parameters = {}) {
    return temp.conn().run([&](Operation& op) { return op.execute(sql, parameters).fetch_all(); });
}

}  // namespace

class TestSchema : public QObject {
    Q_OBJECT

private slots:
    void every_table_has_its_columns_in_order_data();
    void every_table_has_its_columns_in_order();
    void schema_holds_exactly_the_thirteen_tables();
    void record_tables_are_keyed_by_their_id();
    void no_reference_is_enforced();
    void settings_row_reads_as_the_default_settings();
    void brain_resource_pair_is_stored_once();
    void chunk_vectors_are_768_float32_values_under_a_vector_index();
    void chunk_vector_of_another_width_is_refused_data();
    void chunk_vector_of_another_width_is_refused();
};

void TestSchema::every_table_has_its_columns_in_order_data() {
    QTest::addColumn<std::string>("table");
    QTest::addColumn<std::vector<std::string>>("columns");
    using Columns = std::vector<std::string>;
    QTest::newRow("brains")
        << std::string("brains")
        << Columns{
               "id",         "name",      "description", "default_model_config_json", "template_type", "system_prompt",
               "created_at", "updated_at"};
    QTest::newRow("questions") << std::string("questions")
                               << Columns{"id",         "brain_id",  "text", "position", "model_config_override_json",
                                          "created_at", "updated_at"};
    QTest::newRow("resources") << std::string("resources")
                               << Columns{"id",         "resource_type", "name",       "path",        "size_bytes",
                                          "file_count", "index_status",  "indexed_at", "index_error", "created_at"};
    QTest::newRow("brain_resources") << std::string("brain_resources")
                                     << Columns{"brain_id", "resource_id", "created_at"};
    QTest::newRow("document_chunks") << std::string("document_chunks")
                                     << Columns{"id",       "resource_id", "filepath",  "chunk_index", "start_char",
                                                "end_char", "text",        "embedding", "source_meta", "created_at"};
    QTest::newRow("sessions") << std::string("sessions") << Columns{"id",
                                                                    "name",
                                                                    "audio_input_device",
                                                                    "audio_output_device",
                                                                    "is_live",
                                                                    "current_brain_id",
                                                                    "created_at",
                                                                    "ended_at",
                                                                    "rating"};
    QTest::newRow("transcript_entries") << std::string("transcript_entries")
                                        << Columns{"id", "session_id", "speaker", "text", "confidence", "timestamp"};
    QTest::newRow("interactions") << std::string("interactions")
                                  << Columns{"id",
                                             "session_id",
                                             "brain_id",
                                             "question_id",
                                             "query_type",
                                             "query_text",
                                             "transcript_snapshot_json",
                                             "artifacts_used_json",
                                             "system_prompt",
                                             "tools_json",
                                             "messages_json",
                                             "created_at"};
    QTest::newRow("ai_responses") << std::string("ai_responses")
                                  << Columns{"id",         "interaction_id", "text",          "file_references_json",
                                             "model_used", "tokens_input",   "tokens_output", "latency_ms",
                                             "created_at"};
    QTest::newRow("execution_steps") << std::string("execution_steps")
                                     << Columns{"id",      "interaction_id", "step_type",   "status",
                                                "details", "started_at",     "completed_at"};
    QTest::newRow("tool_calls") << std::string("tool_calls")
                                << Columns{"id",     "interaction_id", "call_id",   "tool_name", "arguments_json",
                                           "result", "duration_ms",    "created_at"};
    QTest::newRow("chat_feed_items") << std::string("chat_feed_items")
                                     << Columns{"id",       "session_id", "item_type", "content",
                                                "position", "thread_id",  "created_at"};
    QTest::newRow("user_settings") << std::string("user_settings")
                                   << Columns{"id",
                                              "default_input_device",
                                              "default_output_device",
                                              "default_brain_id",
                                              "preferred_model",
                                              "data_directory",
                                              "max_session_storage_days",
                                              "onboarding_complete",
                                              "feedback_opt_in"};
}

void TestSchema::every_table_has_its_columns_in_order() {
    QFETCH(std::string, table);
    QFETCH(std::vector<std::string>, columns);
    TempDatabase temp;
    std::vector<std::string> found;
    for (const Row& row : query(temp, "PRAGMA table_info(" + table + ")")) found.push_back(row[1].as_text());
    QCOMPARE(found, columns);
}

void TestSchema::schema_holds_exactly_the_thirteen_tables() {
    TempDatabase temp;
    std::vector<std::string> tables;
    for (const Row& row : query(temp,
                                "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite%' "
                                "AND name != '_schema_migrations' ORDER BY name")) {
        tables.push_back(row[0].as_text());
    }
    QCOMPARE(tables,
             (std::vector<std::string>{"ai_responses", "brain_resources", "brains", "chat_feed_items",
                                       "document_chunks", "execution_steps", "interactions", "questions", "resources",
                                       "sessions", "tool_calls", "transcript_entries", "user_settings"}));
}

void TestSchema::record_tables_are_keyed_by_their_id() {
    TempDatabase temp;
    for (const char* table : {"brains", "questions", "resources", "document_chunks", "sessions", "transcript_entries",
                              "interactions", "ai_responses", "execution_steps", "tool_calls", "chat_feed_items"}) {
        const auto keys = query(temp, "SELECT name, type FROM pragma_table_info(?) WHERE pk > 0", {table});
        QCOMPARE(keys, (std::vector<Row>{Row{"id", "TEXT"}}));
        QVERIFY_THROWS_EXCEPTION(DatabaseError, temp.conn().run([&](Operation& op) {
            op.execute(std::string("INSERT INTO ") + table + " (id) VALUES ('same')");
            op.execute(std::string("INSERT INTO ") + table + " (id) VALUES ('same')");
        }));
    }
    QCOMPARE(query(temp, "SELECT name, type FROM pragma_table_info('user_settings') WHERE pk > 0"),
             (std::vector<Row>{Row{"id", "INTEGER"}}));
}

void TestSchema::no_reference_is_enforced() {
    TempDatabase temp;
    for (const char* table :
         {"brains", "questions", "resources", "brain_resources", "document_chunks", "sessions", "transcript_entries",
          "interactions", "ai_responses", "execution_steps", "tool_calls", "chat_feed_items", "user_settings"}) {
        QVERIFY2(query(temp, "SELECT * FROM pragma_foreign_key_list(?)", {table}).empty(), table);
    }
    // A deletion succeeds while other rows still point at the deleted row, and they stay.
    temp.conn().run([](Operation& op) {
        op.execute("INSERT INTO brains (id, name) VALUES ('b', 'Brain')");
        op.execute("INSERT INTO questions (id, brain_id, text, position) VALUES ('q', 'b', 'Why?', 0)");
        op.execute("INSERT INTO sessions (id, current_brain_id) VALUES ('s', 'b')");
        op.execute("DELETE FROM brains WHERE id = 'b'");
    });
    QCOMPARE(query(temp, "SELECT brain_id FROM questions"), (std::vector<Row>{Row{"b"}}));
    QCOMPARE(query(temp, "SELECT current_brain_id FROM sessions"), (std::vector<Row>{Row{"b"}}));
}

void TestSchema::settings_row_reads_as_the_default_settings() {
    TempDatabase temp;
    QCOMPARE(query(temp, "SELECT * FROM user_settings WHERE id = 1"),
             (std::vector<Row>{Row{1, nullptr, nullptr, nullptr, "", nullptr, 30, 0, nullptr}}));
}

void TestSchema::brain_resource_pair_is_stored_once() {
    TempDatabase temp;
    const char* link = "INSERT OR IGNORE INTO brain_resources (brain_id, resource_id, created_at) VALUES (?, ?, ?)";
    temp.conn().run([&](Operation& op) {
        op.execute(link, {"b", "r", "2024-01-01T00:00:00"});
        op.execute(link, {"b", "r", "2025-01-01T00:00:00"});
        op.execute(link, {"b2", "r", "2025-01-01T00:00:00"});
    });
    QCOMPARE(query(temp, "SELECT * FROM brain_resources ORDER BY brain_id"),
             (std::vector<Row>{Row{"b", "r", "2024-01-01T00:00:00"}, Row{"b2", "r", "2025-01-01T00:00:00"}}));
}

void TestSchema::chunk_vectors_are_768_float32_values_under_a_vector_index() {
    TempDatabase temp;
    QCOMPARE(query(temp, "SELECT type FROM pragma_table_info('document_chunks') WHERE name = 'embedding'"),
             (std::vector<Row>{Row{"F32_BLOB(768)"}}));
    const auto index = query(temp, "SELECT tbl_name, sql FROM sqlite_master WHERE name = 'idx_chunks_embedding'");
    QCOMPARE(index.size(), std::size_t{1});
    QCOMPARE(index[0][0].as_text(), std::string("document_chunks"));
    QVERIFY(index[0][1].as_text().find("libsql_vector_idx(embedding)") != std::string::npos);
    // The table keeps its row numbers: the search joins on them.
    temp.conn().run([](Operation& op) { op.execute("INSERT INTO document_chunks (id) VALUES ('c')"); });
    QCOMPARE(query(temp, "SELECT rowid FROM document_chunks"), (std::vector<Row>{Row{1}}));
}

void TestSchema::chunk_vector_of_another_width_is_refused_data() {
    QTest::addColumn<int>("width");
    QTest::newRow("767") << 767;
    QTest::newRow("769") << 769;
    QTest::newRow("1") << 1;
}

void TestSchema::chunk_vector_of_another_width_is_refused() {
    QFETCH(int, width);
    TempDatabase temp;
    std::string vector = "[1.0";
    for (int i = 1; i < width; ++i) vector += ", 0.0";
    vector += "]";
    QVERIFY_THROWS_EXCEPTION(DatabaseError, temp.conn().run([&](Operation& op) {
        op.execute("INSERT INTO document_chunks (id, embedding) VALUES ('c', vector32(?))", {vector});
    }));
    // Nor can a text that is not a vector blob be stored in the column.
    QVERIFY_THROWS_EXCEPTION(DatabaseError, temp.conn().run([&](Operation& op) {
        op.execute("INSERT INTO document_chunks (id, embedding) VALUES ('c', ?)", {vector});
    }));
    QVERIFY(query(temp, "SELECT id FROM document_chunks").empty());
}

QTEST_GUILESS_MAIN(TestSchema)
#include "test_schema.moc"
