#include "models/audit_records.h"
#include "models/records.h"

#include <QTest>

using namespace quillora;

class TestRecords : public QObject {
    Q_OBJECT

private slots:
    void defaults_are_fresh_per_record();
    void given_fields_are_kept();
    void fixed_defaults_are_as_declared();
    void equality_is_field_by_field();
    void size_mb_divides_by_two_to_the_twentieth_data();
    void size_mb_divides_by_two_to_the_twentieth();
    void file_reference_to_dict_writes_four_or_five_keys();
    void file_reference_from_dict_reads_back();
};

void TestRecords::defaults_are_fresh_per_record() {
    Brain first;
    Brain second;
    QVERIFY(first.id != second.id);
    QCOMPARE(first.id.size(), std::size_t{36});
    QVERIFY(first.updated_at >= first.created_at);
    QVERIFY(std::chrono::abs(first.created_at - now()) < std::chrono::seconds(5));

    DocumentChunk a;
    DocumentChunk b;
    a.embedding.push_back(1.0f);
    QVERIFY(b.embedding.empty());

    ToolCallRecord call;
    ToolCallRecord other;
    call.arguments["q"] = "x";
    QVERIFY(other.arguments.is_object());
    QVERIFY(other.arguments.empty());
    QVERIFY(!other.result && !other.duration_ms);
}

void TestRecords::given_fields_are_kept() {
    const Question question{.id = "fixed", .brain_id = "b", .text = "Why?", .position = 3};
    QCOMPARE(question.id, std::string("fixed"));
    QCOMPARE(question.position, std::int64_t{3});

    const Interaction interaction{
        .session_id = "s", .brain_id = "b", .question_id = "q", .query_type = QueryType::PRESET, .query_text = "Why?"};
    QCOMPARE(interaction.id.size(), std::size_t{36});
    QVERIFY(interaction.transcript_snapshot.empty());
    QVERIFY(interaction.resources_used.empty());
    QVERIFY(!interaction.system_prompt && !interaction.tools && !interaction.messages);
    Interaction with_empty_tools = interaction;
    with_empty_tools.tools = std::vector<Json>{};
    QVERIFY(!(with_empty_tools == interaction));
}

void TestRecords::fixed_defaults_are_as_declared() {
    const UserSettings settings;
    QCOMPARE(settings.max_session_storage_days, std::int64_t{30});
    QVERIFY(!settings.onboarding_complete);
    QVERIFY(!settings.feedback_opt_in.has_value());
    QVERIFY(settings.feedback_opt_in != std::optional<bool>(false));

    const ChatFeedItem item;
    QVERIFY(item.item_type == FeedItemType::TRANSCRIPT);
    QCOMPARE(item.position, std::int64_t{0});
    QVERIFY(item.content.empty() && !item.thread_id);

    const TranscriptEntry entry;
    QVERIFY(entry.speaker == SpeakerType::USER);
    QCOMPARE(entry.confidence, 1.0);

    const Resource resource;
    QVERIFY(resource.resource_type == ResourceType::FILE);
    QVERIFY(resource.index_status == IndexStatus::PENDING);

    const ExecutionStep step;
    QVERIFY(step.step_type == StepType::GENERATING);
    QVERIFY(step.status == StepStatus::IN_PROGRESS);
    QVERIFY(!step.completed_at);

    const Session session;
    QVERIFY(!session.is_live && !session.rating && !session.ended_at);
}

void TestRecords::equality_is_field_by_field() {
    Question one{.brain_id = "b", .text = "t"};
    Question two = one;
    QVERIFY(one == two);
    two.position = 1;
    QVERIFY(!(one == two));

    const FileReference x{.filepath = "/a"};
    const FileReference y{.filepath = "/b"};
    AIResponse first{.file_references = {x, y}};
    AIResponse second = first;
    second.file_references = {y, x};
    QVERIFY(!(first == second));
}

void TestRecords::size_mb_divides_by_two_to_the_twentieth_data() {
    QTest::addColumn<qlonglong>("bytes");
    QTest::addColumn<bool>("has_size");
    QTest::addColumn<double>("mb");
    QTest::newRow("none") << 0LL << false << 0.0;
    QTest::newRow("zero") << 0LL << true << 0.0;
    QTest::newRow("one mebibyte") << 1048576LL << true << 1.0;
    QTest::newRow("1000 bytes") << 1000LL << true << 0.00095367431640625;
}

void TestRecords::size_mb_divides_by_two_to_the_twentieth() {
    QFETCH(qlonglong, bytes);
    QFETCH(bool, has_size);
    QFETCH(double, mb);
    Resource resource;
    if (has_size) resource.size_bytes = bytes;
    QCOMPARE(resource.size_mb(), mb);
}

void TestRecords::file_reference_to_dict_writes_four_or_five_keys() {
    QCOMPARE(json::dumps(FileReference{}.to_dict()),
             std::string(R"({"resource_id": "", "filepath": "", "display_name": "", "relevance_score": 0.0})"));

    FileReference empty_meta{.resource_id = "r", .source_meta = Json::object()};
    QCOMPARE(empty_meta.to_dict().size(), std::size_t{4});

    FileReference with_page{.resource_id = "r",
                            .filepath = "/a.pdf",
                            .display_name = "a.pdf",
                            .relevance_score = 0.5,
                            .source_meta = Json{{"page", 3}}};
    QCOMPARE(json::dumps(with_page.to_dict()),
             std::string(R"({"resource_id": "r", "filepath": "/a.pdf", "display_name": "a.pdf", )"
                         R"("relevance_score": 0.5, "source_meta": {"page": 3}})"));
}

void TestRecords::file_reference_from_dict_reads_back() {
    QVERIFY(FileReference::from_dict(Json::object()) == FileReference{});

    const FileReference with_page{.resource_id = "r",
                                  .filepath = "/a.pdf",
                                  .display_name = "a.pdf",
                                  .relevance_score = 0.5,
                                  .source_meta = Json{{"page", 3}}};
    QVERIFY(FileReference::from_dict(with_page.to_dict()) == with_page);

    FileReference empty_meta = with_page;
    empty_meta.source_meta = Json::object();
    FileReference expected = with_page;
    expected.source_meta.reset();
    QVERIFY(FileReference::from_dict(empty_meta.to_dict()) == expected);

    Json extra = with_page.to_dict();
    extra["page"] = 7;
    QVERIFY(FileReference::from_dict(extra) == with_page);

    Json null_meta = expected.to_dict();
    null_meta["source_meta"] = nullptr;
    QVERIFY(!FileReference::from_dict(null_meta).source_meta);
    QVERIFY(FileReference::from_dict(json::loads(json::dumps(with_page.to_dict()))) == with_page);
}

QTEST_GUILESS_MAIN(TestRecords)
#include "test_records.moc"
