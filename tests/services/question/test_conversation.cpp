#include "services/question/conversation.h"

#include <QtTest>

#include <optional>
#include <thread>

using quillora::ConversationContext;
using quillora::ConversationContextCache;
using quillora::SpeakerType;
using quillora::TranscriptEntry;
using quillora::llm::Message;

namespace {

TranscriptEntry line(std::string id, SpeakerType speaker, std::string text) {
    return TranscriptEntry{.id = std::move(id), .speaker = speaker, .text = std::move(text)};
}

Message text_message(std::string role, std::string content) {
    return Message{.role = std::move(role), .content = std::move(content)};
}

}  // namespace

class TestConversation : public QObject {
    Q_OBJECT

private slots:
    void a_held_id_is_skipped_even_with_another_text() {
        ConversationContext context("s1", "b1");
        context.add_transcript_entries({line("a", SpeakerType::USER, "Hi")});
        context.add_transcript_entries({line("a", SpeakerType::OTHER, "Changed"), line("b", SpeakerType::OTHER, "Yo")});
        QCOMPARE(context.get_transcript_ids(), (std::vector<std::string>{"a", "b"}));
        QCOMPARE(context.get_transcript_text(), std::string("You: Hi\nThem: Yo"));
    }

    void two_new_entries_of_one_id_in_one_call_are_both_kept() {
        ConversationContext context("s1", "b1");
        context.add_transcript_entries({line("x", SpeakerType::USER, "one"), line("x", SpeakerType::USER, "two")});
        QCOMPARE(context.get_transcript_ids(), (std::vector<std::string>{"x", "x"}));
    }

    void messages_hold_the_transcript_then_alternating_pairs() {
        ConversationContext empty("s", "b");
        QVERIFY(empty.build_messages().empty());

        ConversationContext pairs_only("s", "b");
        pairs_only.add_qa("Q1", "A1");
        pairs_only.add_qa("Q2", "");
        QCOMPARE(pairs_only.build_messages(),
                 (std::vector<Message>{text_message("user", "Q1"), text_message("assistant", "A1"),
                                       text_message("user", "Q2"), text_message("assistant", "")}));

        ConversationContext both("s", "b");
        both.add_transcript_entries({line("1", SpeakerType::USER, "Hi"), line("2", SpeakerType::OTHER, "Hello")});
        both.add_qa("Q", "A");
        QCOMPARE(both.build_messages(),
                 (std::vector<Message>{text_message("user", "[Live Transcript]\nYou: Hi\nThem: Hello"),
                                       text_message("user", "Q"), text_message("assistant", "A")}));
    }

    void a_snapshot_and_its_source_grow_apart() {
        ConversationContext source("s", "b");
        source.add_transcript_entries({line("1", SpeakerType::USER, "Hi")});
        source.add_qa("Q", "A");
        ConversationContext copy = source.snapshot();
        QCOMPARE(copy.build_messages(), source.build_messages());

        copy.add_transcript_entries({line("2", SpeakerType::OTHER, "new")});
        copy.add_qa("Q2", "A2");
        QCOMPARE(source.get_transcript_ids(), (std::vector<std::string>{"1"}));
        QCOMPARE(source.build_messages().size(), std::size_t(3));

        source.add_transcript_entries({line("3", SpeakerType::USER, "later")});
        QCOMPARE(copy.get_transcript_ids(), (std::vector<std::string>{"1", "2"}));
        QCOMPARE(copy.session_id(), std::string("s"));
        QCOMPARE(copy.brain_id(), std::string("b"));
    }

    // A move takes the lists: the moved-from context holds nothing any more
    // (a copy made in its place would still hold every entry and pair).
    void a_moved_context_takes_its_lists_data() {
        QTest::addColumn<bool>("assigned");
        QTest::newRow("moved into a new context") << false;
        QTest::newRow("moved over another") << true;
    }
    void a_moved_context_takes_its_lists() {
        QFETCH(bool, assigned);
        ConversationContext source("s", "b");
        source.add_transcript_entries({line("1", SpeakerType::USER, "Hi"), line("2", SpeakerType::OTHER, "Yo")});
        source.add_qa("Q", "A");
        const std::vector<Message> messages = source.build_messages();
        std::optional<ConversationContext> moved;
        if (assigned) {
            moved.emplace("other", "brain");
            moved->add_qa("old", "pair");
            *moved = std::move(source);
        } else {
            moved.emplace(std::move(source));
        }
        QCOMPARE(moved->build_messages(), messages);
        QCOMPARE(moved->session_id(), std::string("s"));
        QCOMPARE(moved->brain_id(), std::string("b"));
        QVERIFY(source.get_transcript_ids().empty());  // NOLINT(bugprone-use-after-move): what a move leaves
        QVERIFY(source.qa_history().empty());          // NOLINT(bugprone-use-after-move)
        moved->add_transcript_entries({line("3", SpeakerType::USER, "more")});
        QCOMPARE(moved->get_transcript_ids(), (std::vector<std::string>{"1", "2", "3"}));
    }

    // Shared lines grow apart from where they were shared: a line added to
    // either is the other's neither, and every line is read in its order.
    void shared_lines_grow_apart() {
        quillora::TranscriptLines heard;
        heard.push_back(line("1", SpeakerType::USER, "one"));
        heard.push_back(line("2", SpeakerType::OTHER, "two"));
        quillora::TranscriptLines first = heard.share();
        heard.push_back(line("3", SpeakerType::USER, "three"));
        first.push_back(line("p", SpeakerType::OTHER, "partial"));
        quillora::TranscriptLines second = heard.share();
        heard.push_back(line("4", SpeakerType::OTHER, "four"));
        const auto ids = [](const quillora::TranscriptLines& lines) {
            std::vector<std::string> seen;
            for (const TranscriptEntry& entry : lines.to_vector()) seen.push_back(entry.id);
            return seen;
        };
        QCOMPARE(ids(first), (std::vector<std::string>{"1", "2", "p"}));
        QCOMPARE(ids(second), (std::vector<std::string>{"1", "2", "3"}));
        QCOMPARE(ids(heard), (std::vector<std::string>{"1", "2", "3", "4"}));
        QCOMPARE(heard.size(), std::size_t(4));
        QCOMPARE(first.size(), std::size_t(3));
        quillora::TranscriptLines taken = std::move(heard);
        QCOMPARE(taken.size(), std::size_t(4));
        QVERIFY(heard.empty());  // NOLINT(bugprone-use-after-move): what a move leaves
        heard.clear();
        QVERIFY(heard.to_vector().empty());
    }

    // Shared lines given to a context build the messages their copy would,
    // and a context that already holds lines skips those it holds.
    void shared_lines_make_the_messages_a_copy_makes_data() {
        QTest::addColumn<bool>("held_before");
        QTest::newRow("an empty context") << false;
        QTest::newRow("a context holding a line") << true;
    }
    void shared_lines_make_the_messages_a_copy_makes() {
        QFETCH(bool, held_before);
        quillora::TranscriptLines heard;
        for (int i = 0; i < 5; ++i)
            heard.push_back(
                line(std::to_string(i), i % 2 ? SpeakerType::OTHER : SpeakerType::USER, "line " + std::to_string(i)));
        quillora::TranscriptLines shared = heard.share();
        shared.push_back(line("p", SpeakerType::USER, "partial"));
        ConversationContext by_copy("s", "b");
        ConversationContext by_share("s", "b");
        for (ConversationContext* context : {&by_copy, &by_share}) {
            context->add_qa("Earlier?", "Yes.");
            if (held_before) context->add_transcript_entries({line("2", SpeakerType::OTHER, "held")});
        }
        by_copy.add_transcript_entries(shared.to_vector());
        by_share.add_transcript_entries(shared);
        QCOMPARE(by_share.build_messages(), by_copy.build_messages());
        QCOMPARE(by_share.get_transcript_ids(), by_copy.get_transcript_ids());
        QCOMPARE(by_share.get_transcript_ids(), held_before ? (std::vector<std::string>{"2", "0", "1", "3", "4", "p"})
                                                            : (std::vector<std::string>{"0", "1", "2", "3", "4", "p"}));
        QCOMPARE(by_share.get_transcript_text().find("held") != std::string::npos, held_before);
    }

    void the_cache_keeps_one_context_per_session_and_brain() {
        ConversationContextCache cache;
        auto first = cache.get("s1", "b1");
        first->add_qa("Q", "A");
        QCOMPARE(cache.get("s1", "b1").get(), first.get());
        QVERIFY(cache.get("s1", "b2")->build_messages().empty());
    }

    void clear_drops_one_session_or_all() {
        ConversationContextCache cache;
        cache.get("s1", "b1")->add_qa("Q", "A");
        cache.get("s1", "b2")->add_qa("Q", "A");
        cache.get("s2", "b1")->add_qa("Q", "A");
        cache.clear(std::string("s1"));
        QVERIFY(cache.get("s1", "b1")->qa_history().empty());
        QVERIFY(cache.get("s1", "b2")->qa_history().empty());
        QCOMPARE(cache.get("s2", "b1")->qa_history().size(), std::size_t(1));
        cache.clear();
        QVERIFY(cache.get("s2", "b1")->qa_history().empty());
    }

    void racing_questions_share_one_context_and_lose_nothing() {
        ConversationContextCache cache;
        constexpr int threads = 8;
        constexpr int per_thread = 200;
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&cache, t] {
                for (int i = 0; i < per_thread; ++i) {
                    auto context = cache.get("s", "b");
                    const std::string id = std::to_string(t) + "-" + std::to_string(i);
                    context->add_transcript_entries({line(id, SpeakerType::USER, id)});
                    context->add_qa(id, id);
                    (void)context->build_messages();
                }
            });
        }
        for (auto& worker : workers) worker.join();
        QCOMPARE(cache.get("s", "b")->get_transcript_ids().size(), std::size_t(threads * per_thread));
        QCOMPARE(cache.get("s", "b")->qa_history().size(), std::size_t(threads * per_thread));
    }
};

QTEST_GUILESS_MAIN(TestConversation)
#include "test_conversation.moc"
