#include "services/conversation.h"

#include <QtTest>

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
