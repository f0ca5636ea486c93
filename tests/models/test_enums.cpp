#include "core/error.h"
#include "models/enums.h"
#include "models/identifiers.h"

#include <QTest>

#include <set>

using namespace quillora;

Q_DECLARE_METATYPE(std::string)

namespace {

template <class E>
void check_round_trips() {
    for (const auto& [member, text] : EnumTexts<E>::members) {
        QCOMPARE(to_text(member), text);
        QVERIFY(from_text<E>(text) == member);
    }
}

// A member as a data row: its stored text, and whether that text converts
// back to it.
template <class E>
void member_row(const char* name, E member, const char* stored) {
    bool converts_back = false;
    try {
        converts_back = from_text<E>(stored) == member;
    } catch (const ValueError&) {}
    QTest::newRow(name) << std::string(to_text(member)) << std::string(stored) << converts_back;
}

}  // namespace

class TestEnums : public QObject {
    Q_OBJECT

private slots:
    void every_member_round_trips_through_its_text();
    void every_member_is_stored_as_its_text_data();
    void every_member_is_stored_as_its_text();
    void every_enumeration_has_exactly_its_members_data();
    void every_enumeration_has_exactly_its_members();
    void members_and_texts_are_as_declared();
    void conversion_is_exact_data();
    void conversion_is_exact();
    void failed_means_the_enumeration_of_its_column();
    void generate_id_is_a_lowercase_version_4_uuid();
    void is_uuid_text_accepts_only_the_canonical_shape();
};

void TestEnums::every_member_round_trips_through_its_text() {
    check_round_trips<SpeakerType>();
    check_round_trips<QueryType>();
    check_round_trips<ResourceType>();
    check_round_trips<IndexStatus>();
    check_round_trips<StepType>();
    check_round_trips<StepStatus>();
    check_round_trips<FeedItemType>();
}

// The texts are stored in every database: they never change.
void TestEnums::every_member_is_stored_as_its_text_data() {
    QTest::addColumn<std::string>("text");
    QTest::addColumn<std::string>("stored");
    QTest::addColumn<bool>("converts_back");
    member_row("SpeakerType.USER", SpeakerType::USER, "user");
    member_row("SpeakerType.OTHER", SpeakerType::OTHER, "other");
    member_row("QueryType.PRESET", QueryType::PRESET, "preset");
    member_row("QueryType.FREEFORM", QueryType::FREEFORM, "freeform");
    member_row("ResourceType.FILE", ResourceType::FILE, "file");
    member_row("ResourceType.FOLDER", ResourceType::FOLDER, "folder");
    member_row("IndexStatus.PENDING", IndexStatus::PENDING, "pending");
    member_row("IndexStatus.INDEXING", IndexStatus::INDEXING, "indexing");
    member_row("IndexStatus.INDEXED", IndexStatus::INDEXED, "indexed");
    member_row("IndexStatus.FAILED", IndexStatus::FAILED, "failed");
    member_row("StepType.LISTENING", StepType::LISTENING, "listening");
    member_row("StepType.SEARCHING_FILES", StepType::SEARCHING_FILES, "searching_files");
    member_row("StepType.READING_FILE", StepType::READING_FILE, "reading_file");
    member_row("StepType.GENERATING", StepType::GENERATING, "generating");
    member_row("StepStatus.IN_PROGRESS", StepStatus::IN_PROGRESS, "in_progress");
    member_row("StepStatus.COMPLETED", StepStatus::COMPLETED, "completed");
    member_row("StepStatus.FAILED", StepStatus::FAILED, "failed");
    member_row("FeedItemType.TRANSCRIPT", FeedItemType::TRANSCRIPT, "transcript");
    member_row("FeedItemType.QUESTION", FeedItemType::QUESTION, "question");
    member_row("FeedItemType.ANSWER", FeedItemType::ANSWER, "answer");
    member_row("FeedItemType.STATUS", FeedItemType::STATUS, "status");
}

void TestEnums::every_member_is_stored_as_its_text() {
    QFETCH(std::string, text);
    QFETCH(std::string, stored);
    QFETCH(bool, converts_back);
    QCOMPARE(text, stored);
    QVERIFY(converts_back);
}

void TestEnums::every_enumeration_has_exactly_its_members_data() {
    QTest::addColumn<std::size_t>("members");
    QTest::addColumn<std::size_t>("expected");
    QTest::newRow("SpeakerType") << EnumTexts<SpeakerType>::members.size() << std::size_t{2};
    QTest::newRow("QueryType") << EnumTexts<QueryType>::members.size() << std::size_t{2};
    QTest::newRow("ResourceType") << EnumTexts<ResourceType>::members.size() << std::size_t{2};
    QTest::newRow("IndexStatus") << EnumTexts<IndexStatus>::members.size() << std::size_t{4};
    QTest::newRow("StepType") << EnumTexts<StepType>::members.size() << std::size_t{4};
    QTest::newRow("StepStatus") << EnumTexts<StepStatus>::members.size() << std::size_t{3};
    QTest::newRow("FeedItemType") << EnumTexts<FeedItemType>::members.size() << std::size_t{4};
}

void TestEnums::every_enumeration_has_exactly_its_members() {
    QFETCH(std::size_t, members);
    QFETCH(std::size_t, expected);
    QCOMPARE(members, expected);
}

void TestEnums::members_and_texts_are_as_declared() {
    QCOMPARE(EnumTexts<StepStatus>::members.size(), std::size_t{3});
    QCOMPARE(EnumTexts<FeedItemType>::members.size(), std::size_t{4});
    QCOMPARE(to_text(StepType::SEARCHING_FILES), std::string_view("searching_files"));
    QCOMPARE(to_text(StepStatus::IN_PROGRESS), std::string_view("in_progress"));
    QVERIFY(from_text<FeedItemType>("status") == FeedItemType::STATUS);
    QCOMPARE(to_text(SpeakerType::USER) == "user", true);
}

void TestEnums::conversion_is_exact_data() {
    QTest::addColumn<std::string>("text");
    QTest::newRow("capitalised") << std::string("User");
    QTest::newRow("leading blank") << std::string(" user");
    QTest::newRow("trailing blank") << std::string("user ");
    QTest::newRow("empty") << std::string();
    QTest::newRow("member name") << std::string("USER");
}

void TestEnums::conversion_is_exact() {
    QFETCH(std::string, text);
    QVERIFY_THROWS_EXCEPTION(ValueError, from_text<SpeakerType>(text));
}

void TestEnums::failed_means_the_enumeration_of_its_column() {
    QVERIFY(from_text<IndexStatus>("failed") == IndexStatus::FAILED);
    QVERIFY(from_text<StepStatus>("failed") == StepStatus::FAILED);
    QVERIFY_THROWS_EXCEPTION(ValueError, from_text<StepStatus>("indexed"));
    QVERIFY_THROWS_EXCEPTION(ValueError, from_text<IndexStatus>("in_progress"));
}

void TestEnums::generate_id_is_a_lowercase_version_4_uuid() {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = generate_id();
        QCOMPARE(id.size(), std::size_t{36});
        QCOMPARE(id[8], '-');
        QCOMPARE(id[13], '-');
        QCOMPARE(id[18], '-');
        QCOMPARE(id[23], '-');
        QCOMPARE(id[14], '4');
        QVERIFY(std::string("89ab").find(id[19]) != std::string::npos);
        for (char c : id) QVERIFY(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
        QVERIFY(seen.insert(id).second);
    }
}

void TestEnums::is_uuid_text_accepts_only_the_canonical_shape() {
    QVERIFY(is_uuid_text(generate_id()));
    QVERIFY(!is_uuid_text("../../etc/passwd"));
    QVERIFY(!is_uuid_text(""));
    QVERIFY(!is_uuid_text("0123456789abcdef0123456789abcdef0123"));
    QVERIFY(!is_uuid_text("01234567-89ab-cdef-0123-456789abcdeg"));
}

QTEST_GUILESS_MAIN(TestEnums)
#include "test_enums.moc"
