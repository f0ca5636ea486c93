#include "services/database/brain_repository.h"
#include "services/database/database.h"
#include "services/database/question_repository.h"
#include "services/database/resource_repository.h"
#include "support/temp_database.h"

#include <QTest>

#include <optional>
#include <vector>

using namespace quillora;
using database::BrainRepository;
using database::DatabaseError;
using database::QuestionRepository;
using database::ResourceRepository;
using database::Row;
using database::Value;
using testing::TempDatabase;

Q_DECLARE_METATYPE(IndexStatus)
Q_DECLARE_METATYPE(std::optional<std::int64_t>)
Q_DECLARE_METATYPE(std::optional<std::string>)
Q_DECLARE_METATYPE(Value)

namespace {

Timestamp minute(int m) { return make_timestamp(2024, 3, 1, 9, m, 0); }

// Everything that points at a brain or hangs off its interactions, for the
// deletion tests.
struct BrainWorld {
    Brain doomed;
    Brain kept;
    Resource folder;
};

BrainWorld store_world(TempDatabase& temp) {
    BrainRepository brains(temp.db());
    QuestionRepository questions(temp.db());
    ResourceRepository resources(temp.db());
    BrainWorld world{.doomed = brains.create(Brain{.name = "Doomed", .created_at = minute(1)}),
                     .kept = brains.create(Brain{.name = "Kept", .created_at = minute(2)}),
                     .folder = resources.create(Resource{.resource_type = ResourceType::FOLDER, .name = "Docs"})};
    questions.create(Question{.brain_id = world.doomed.id, .text = "What next?"});
    resources.link_to_brain(world.folder.id, world.doomed.id);
    for (const std::string& brain_id : {world.doomed.id, world.kept.id}) {
        temp.rows("INSERT INTO sessions (id, name, is_live, current_brain_id, created_at) VALUES (?, 'S', 0, ?, ?)",
                  {"session-of-" + brain_id, brain_id, dt_to_str(minute(3))});
        temp.rows(
            "INSERT INTO interactions (id, session_id, brain_id, query_type, query_text, "
            "transcript_snapshot_json, artifacts_used_json, created_at) VALUES (?, ?, ?, 'freeform', 'Q', '[]', "
            "'[]', ?)",
            {"interaction-of-" + brain_id, "session-of-" + brain_id, brain_id, dt_to_str(minute(4))});
    }
    for (const char* table : {"ai_responses", "execution_steps", "tool_calls"}) {
        temp.rows(std::string("INSERT INTO ") + table + " (id, interaction_id) VALUES (?, ?)",
                  {std::string(table) + "-row", "interaction-of-" + world.doomed.id});
    }
    temp.rows("INSERT INTO document_chunks (id, resource_id, text) VALUES ('chunk', ?, 'text')", {world.folder.id});
    return world;
}

std::int64_t count(TempDatabase& temp, const std::string& sql, const std::vector<Value>& parameters = {}) {
    return temp.value(sql, parameters).as_integer();
}

}  // namespace

class TestKnowledgeRepositories : public QObject {
    Q_OBJECT

private slots:
    void brain_round_trips_with_its_constant_config();
    void brains_and_resources_come_newest_first();
    void brain_update_stamps_and_returns_the_new_time();
    void questions_come_by_position_and_keep_their_brain();

    void brain_deletion_clears_references_and_keeps_the_rest_data();
    void brain_deletion_clears_references_and_keeps_the_rest();
    void brain_deletion_rolls_back_together_when_a_statement_fails();

    void index_status_update_follows_its_rules_data();
    void index_status_update_follows_its_rules();
    void resource_update_writes_its_fields_but_not_type_or_creation();
    void linking_twice_keeps_one_link_with_the_first_time();
    void a_resource_in_two_brains_survives_one_unlink();
    void resource_deletion_leaves_links_and_chunks();
};

void TestKnowledgeRepositories::brain_round_trips_with_its_constant_config() {
    TempDatabase temp;
    BrainRepository brains(temp.db());
    const Brain brain{.name = "Sales é",
                      .description = "Calls",
                      .template_type = "sales_call",
                      .system_prompt = "Be brief.",
                      .created_at = make_timestamp(2024, 1, 2, 3, 4, 5, 7),
                      .updated_at = make_timestamp(2024, 1, 2, 3, 4, 5)};
    QCOMPARE(brains.create(brain), brain);
    QCOMPARE(brains.get(brain.id), std::optional(brain));
    QCOMPARE(brains.get("no-such-brain"), std::optional<Brain>());
    QCOMPARE(temp.row("SELECT * FROM brains"), (Row{brain.id, "Sales é", "Calls", "{}", "sales_call", "Be brief.",
                                                    "2024-01-02T03:04:05.000007", "2024-01-02T03:04:05"}));

    Brain plain{.name = "Plain"};
    brains.create(plain);
    QCOMPARE(brains.get(plain.id)->template_type, std::optional<std::string>());
    brains.update(plain);
    QCOMPARE(temp.value("SELECT default_model_config_json FROM brains WHERE id = ?", {plain.id}), Value("{}"));
}

void TestKnowledgeRepositories::brains_and_resources_come_newest_first() {
    TempDatabase temp;
    BrainRepository brains(temp.db());
    ResourceRepository resources(temp.db());
    QVERIFY(brains.get_all().empty());
    QVERIFY(resources.get_all().empty());
    QVERIFY(resources.get_by_brain("b").empty());

    const Brain older = brains.create(Brain{.name = "Older", .created_at = minute(1)});
    const Brain newer = brains.create(Brain{.name = "Newer", .created_at = minute(2)});
    QCOMPARE(brains.get_all(), (std::vector<Brain>{newer, older}));

    const Resource old_file = resources.create(Resource{.name = "a.pdf", .created_at = minute(1)});
    const Resource new_file = resources.create(Resource{.name = "b.pdf", .created_at = minute(3)});
    const Resource unlinked = resources.create(Resource{.name = "c.pdf", .created_at = minute(2)});
    resources.link_to_brain(old_file.id, older.id);
    resources.link_to_brain(new_file.id, older.id);
    QCOMPARE(resources.get_by_brain(older.id), (std::vector<Resource>{new_file, old_file}));
    QCOMPARE(resources.get_all(), (std::vector<Resource>{new_file, unlinked, old_file}));
    QVERIFY(resources.get_by_brain(newer.id).empty());
    QCOMPARE(resources.get(unlinked.id), std::optional(unlinked));
    QCOMPARE(resources.get("no-such-resource"), std::optional<Resource>());
}

void TestKnowledgeRepositories::brain_update_stamps_and_returns_the_new_time() {
    TempDatabase temp;
    BrainRepository brains(temp.db());
    Brain brain = brains.create(Brain{.name = "Before", .created_at = minute(1), .updated_at = minute(1)});

    brain.name = "After";
    brain.template_type = std::nullopt;
    brain.created_at = minute(7);
    const Timestamp before = now();
    const Brain returned = brains.update(brain);

    QVERIFY(brain.updated_at >= before);
    QCOMPARE(returned, brain);
    const Brain stored = *brains.get(brain.id);
    QCOMPARE(stored.name, std::string("After"));
    QCOMPARE(stored.updated_at, brain.updated_at);
    QCOMPARE(stored.created_at, minute(1));

    // An unknown id changes nothing and still returns the stamped record.
    Brain unknown{.name = "Ghost"};
    QCOMPARE(brains.update(unknown).name, std::string("Ghost"));
    QCOMPARE(brains.get(unknown.id), std::optional<Brain>());
}

void TestKnowledgeRepositories::questions_come_by_position_and_keep_their_brain() {
    TempDatabase temp;
    QuestionRepository questions(temp.db());
    Question third = questions.create(Question{.brain_id = "b", .text = "third", .position = 2});
    const Question first = questions.create(Question{.brain_id = "b", .text = "first", .position = 0});
    const Question second = questions.create(Question{.brain_id = "b", .text = "second", .position = 1});
    questions.create(Question{.brain_id = "other", .text = "elsewhere", .position = 0});
    QCOMPARE(questions.get_by_brain("b"), (std::vector<Question>{first, second, third}));
    QVERIFY(questions.get_by_brain("brain-without-questions").empty());
    QCOMPARE(questions.get(first.id), std::optional(first));

    third.text = "now first";
    third.position = -1;
    third.brain_id = "moved";
    const Timestamp created = third.created_at;
    third.created_at = minute(9);
    questions.update(third);
    const Question stored = *questions.get(third.id);
    QCOMPARE(stored.text, std::string("now first"));
    QCOMPARE(stored.brain_id, std::string("b"));
    QCOMPARE(stored.created_at, created);
    QCOMPARE(stored.updated_at, third.updated_at);
    QCOMPARE(questions.get_by_brain("b").front().id, third.id);
    QCOMPARE(temp.value("SELECT model_config_override_json FROM questions WHERE id = ?", {third.id}), Value());

    QVERIFY(questions.delete_(first.id));
    QVERIFY(questions.delete_("no-such-question"));
    QCOMPARE(questions.get_by_brain("b").size(), std::size_t{2});
}

void TestKnowledgeRepositories::brain_deletion_clears_references_and_keeps_the_rest_data() {
    QTest::addColumn<bool>("default_is_doomed");
    QTest::addColumn<bool>("unknown_id");
    QTest::newRow("settings default is the deleted brain") << true << false;
    QTest::newRow("settings default is another brain") << false << false;
    QTest::newRow("unknown brain id") << true << true;
}

void TestKnowledgeRepositories::brain_deletion_clears_references_and_keeps_the_rest() {
    QFETCH(bool, default_is_doomed);
    QFETCH(bool, unknown_id);
    TempDatabase temp;
    const BrainWorld world = store_world(temp);
    const std::string default_brain = default_is_doomed ? world.doomed.id : world.kept.id;
    temp.rows("UPDATE user_settings SET default_brain_id = ? WHERE id = 1", {default_brain});

    BrainRepository brains(temp.db());
    QVERIFY(brains.delete_(unknown_id ? "no-such-brain" : world.doomed.id));

    const bool deleted = !unknown_id;
    QCOMPARE(brains.get(world.doomed.id).has_value(), !deleted);
    QVERIFY(brains.get(world.kept.id).has_value());
    QCOMPARE(temp.value("SELECT current_brain_id FROM sessions WHERE id = ?", {"session-of-" + world.doomed.id}),
             deleted ? Value() : Value(world.doomed.id));
    QCOMPARE(temp.value("SELECT current_brain_id FROM sessions WHERE id = ?", {"session-of-" + world.kept.id}),
             Value(world.kept.id));
    QCOMPARE(temp.value("SELECT default_brain_id FROM user_settings WHERE id = 1"),
             deleted && default_is_doomed ? Value() : Value(default_brain));
    QCOMPARE(count(temp, "SELECT COUNT(*) FROM interactions WHERE brain_id = ?", {world.doomed.id}), deleted ? 0 : 1);
    QCOMPARE(count(temp, "SELECT COUNT(*) FROM interactions WHERE brain_id = ?", {world.kept.id}), std::int64_t{1});

    // Nothing cascades: questions, links, resources, chunks and the removed
    // interactions' responses, steps and tool calls all stay.
    QCOMPARE(count(temp, "SELECT COUNT(*) FROM sessions"), std::int64_t{2});
    QCOMPARE(count(temp, "SELECT COUNT(*) FROM questions WHERE brain_id = ?", {world.doomed.id}), std::int64_t{1});
    QCOMPARE(count(temp, "SELECT COUNT(*) FROM brain_resources WHERE brain_id = ?", {world.doomed.id}),
             std::int64_t{1});
    QCOMPARE(count(temp, "SELECT COUNT(*) FROM resources"), std::int64_t{1});
    QCOMPARE(count(temp, "SELECT COUNT(*) FROM document_chunks"), std::int64_t{1});
    for (const char* table : {"ai_responses", "execution_steps", "tool_calls"}) {
        QCOMPARE(count(temp, std::string("SELECT COUNT(*) FROM ") + table), std::int64_t{1});
    }
}

void TestKnowledgeRepositories::brain_deletion_rolls_back_together_when_a_statement_fails() {
    TempDatabase temp;
    const BrainWorld world = store_world(temp);
    temp.rows("UPDATE user_settings SET default_brain_id = ? WHERE id = 1", {world.doomed.id});
    // The third statement fails on a table it cannot find.
    temp.rows("ALTER TABLE interactions RENAME TO interactions_elsewhere");

    BrainRepository brains(temp.db());
    QVERIFY_THROWS_EXCEPTION(DatabaseError, brains.delete_(world.doomed.id));

    QCOMPARE(temp.value("SELECT current_brain_id FROM sessions WHERE id = ?", {"session-of-" + world.doomed.id}),
             Value(world.doomed.id));
    QCOMPARE(temp.value("SELECT default_brain_id FROM user_settings WHERE id = 1"), Value(world.doomed.id));
    QVERIFY(brains.get(world.doomed.id).has_value());

    // The next operation's commit carries nothing of the failed deletion.
    brains.create(Brain{.name = "Later"});
    temp.reopen();
    QCOMPARE(temp.value("SELECT default_brain_id FROM user_settings WHERE id = 1"), Value(world.doomed.id));
    QCOMPARE(count(temp, "SELECT COUNT(*) FROM sessions WHERE current_brain_id IS NULL"), std::int64_t{0});
}

void TestKnowledgeRepositories::index_status_update_follows_its_rules_data() {
    QTest::addColumn<IndexStatus>("status");
    QTest::addColumn<std::optional<std::int64_t>>("size");
    QTest::addColumn<std::optional<std::int64_t>>("file_count");
    QTest::addColumn<std::optional<std::string>>("error");
    QTest::addColumn<std::int64_t>("stored_size");
    QTest::addColumn<std::int64_t>("stored_count");
    QTest::addColumn<bool>("has_indexed_at");

    using Size = std::optional<std::int64_t>;
    using Text = std::optional<std::string>;
    // The resource starts indexed on an earlier day, 100 bytes, 4 files, error "old".
    QTest::newRow("indexed with size and count")
        << IndexStatus::INDEXED << Size(2048) << Size(7) << Text() << std::int64_t{2048} << std::int64_t{7} << true;
    QTest::newRow("pending keeps size and count")
        << IndexStatus::PENDING << Size() << Size() << Text() << std::int64_t{100} << std::int64_t{4} << false;
    QTest::newRow("indexing writes a given zero")
        << IndexStatus::INDEXING << Size(0) << Size(0) << Text() << std::int64_t{0} << std::int64_t{0} << false;
    QTest::newRow("failed with an error") << IndexStatus::FAILED << Size() << Size(1) << Text("disk gone")
                                          << std::int64_t{100} << std::int64_t{1} << false;
    QTest::newRow("indexed without size keeps it")
        << IndexStatus::INDEXED << Size() << Size() << Text() << std::int64_t{100} << std::int64_t{4} << true;
}

void TestKnowledgeRepositories::index_status_update_follows_its_rules() {
    QFETCH(IndexStatus, status);
    QFETCH(std::optional<std::int64_t>, size);
    QFETCH(std::optional<std::int64_t>, file_count);
    QFETCH(std::optional<std::string>, error);
    QFETCH(std::int64_t, stored_size);
    QFETCH(std::int64_t, stored_count);
    QFETCH(bool, has_indexed_at);
    TempDatabase temp;
    ResourceRepository resources(temp.db());
    const Resource folder = resources.create(Resource{.resource_type = ResourceType::FOLDER,
                                                      .name = "Docs",
                                                      .path = "/home/u/Docs",
                                                      .size_bytes = 100,
                                                      .file_count = 4,
                                                      .index_status = IndexStatus::INDEXED,
                                                      .indexed_at = minute(1),
                                                      .index_error = "old"});

    const Timestamp before = now();
    resources.update_index_status(folder.id, status, size, file_count, error);
    const Resource stored = *resources.get(folder.id);

    QCOMPARE(stored.index_status, status);
    QCOMPARE(stored.size_bytes, std::optional(stored_size));
    QCOMPARE(stored.file_count, std::optional(stored_count));
    QCOMPARE(stored.index_error, error);
    QCOMPARE(stored.indexed_at.has_value(), has_indexed_at);
    if (has_indexed_at) QVERIFY(*stored.indexed_at >= before && *stored.indexed_at <= now());
    QCOMPARE(stored.name, folder.name);
    QCOMPARE(stored.created_at, folder.created_at);

    resources.update_index_status("no-such-resource", status, size, file_count, error);
    QCOMPARE(count(temp, "SELECT COUNT(*) FROM resources"), std::int64_t{1});
}

void TestKnowledgeRepositories::resource_update_writes_its_fields_but_not_type_or_creation() {
    TempDatabase temp;
    ResourceRepository resources(temp.db());
    const Resource stored = resources.create(Resource{.resource_type = ResourceType::FOLDER, .name = "Docs"});
    Resource changed = stored;
    changed.resource_type = ResourceType::FILE;
    changed.name = "Renamed";
    changed.path = "/elsewhere";
    changed.size_bytes = 5;
    changed.index_status = IndexStatus::FAILED;
    changed.index_error = "broken";
    changed.indexed_at = minute(3);
    changed.created_at = minute(4);
    QCOMPARE(resources.update(changed), changed);

    Resource expected = changed;
    expected.resource_type = ResourceType::FOLDER;
    expected.created_at = stored.created_at;
    QCOMPARE(resources.get(stored.id), std::optional(expected));
}

void TestKnowledgeRepositories::linking_twice_keeps_one_link_with_the_first_time() {
    TempDatabase temp;
    ResourceRepository resources(temp.db());
    const Resource file = resources.create(Resource{.name = "a.pdf"});
    resources.link_to_brain(file.id, "b");
    const Value first_time = temp.value("SELECT created_at FROM brain_resources");
    QTest::qSleep(5);
    resources.link_to_brain(file.id, "b");

    QCOMPARE(count(temp, "SELECT COUNT(*) FROM brain_resources"), std::int64_t{1});
    QCOMPARE(temp.row("SELECT brain_id, resource_id, created_at FROM brain_resources"),
             (Row{"b", file.id, first_time}));
    QVERIFY(str_to_dt(first_time.as_text()).has_value());

    resources.unlink_from_brain(file.id, "not-linked");
    QCOMPARE(count(temp, "SELECT COUNT(*) FROM brain_resources"), std::int64_t{1});
}

void TestKnowledgeRepositories::a_resource_in_two_brains_survives_one_unlink() {
    TempDatabase temp;
    ResourceRepository resources(temp.db());
    const Resource file = resources.create(Resource{.name = "shared.pdf"});
    resources.link_to_brain(file.id, "b1");
    resources.link_to_brain(file.id, "b2");
    QCOMPARE(resources.get_by_brain("b1"), std::vector<Resource>{file});
    QCOMPARE(resources.get_by_brain("b2"), std::vector<Resource>{file});

    resources.unlink_from_brain(file.id, "b1");
    QVERIFY(resources.get_by_brain("b1").empty());
    QCOMPARE(resources.get_by_brain("b2"), std::vector<Resource>{file});
    QCOMPARE(resources.get_all(), std::vector<Resource>{file});
}

void TestKnowledgeRepositories::resource_deletion_leaves_links_and_chunks() {
    TempDatabase temp;
    const BrainWorld world = store_world(temp);
    ResourceRepository resources(temp.db());
    QVERIFY(resources.delete_(world.folder.id));
    QVERIFY(resources.delete_("no-such-resource"));
    QCOMPARE(resources.get(world.folder.id), std::optional<Resource>());
    QVERIFY(resources.get_by_brain(world.doomed.id).empty());
    QCOMPARE(count(temp, "SELECT COUNT(*) FROM brain_resources"), std::int64_t{1});
    QCOMPARE(count(temp, "SELECT COUNT(*) FROM document_chunks"), std::int64_t{1});
}

QTEST_GUILESS_MAIN(TestKnowledgeRepositories)
#include "test_knowledge_repositories.moc"
