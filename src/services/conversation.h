#pragma once

#include "models/records.h"
#include "services/llm/interfaces.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// What a question knows of the conversation around it, per recording session
// and brain: the transcript lines seen so far and the earlier questions with
// their answers, turned into the messages that open every model request.
namespace quillora {

struct QAPair {
    std::string question;
    std::string answer;  // the text of the question's last model response

    bool operator==(const QAPair&) const = default;
};

// Every operation is one indivisible step towards the others, so questions
// running on several threads may share one context. Copies (and snapshots)
// get a lock of their own.
class ConversationContext {
public:
    ConversationContext(std::string session_id, std::string brain_id,
                        std::vector<TranscriptEntry> transcript_entries = {}, std::vector<QAPair> qa_history = {});
    ConversationContext(const ConversationContext& other);
    ConversationContext& operator=(const ConversationContext& other);

    // Appends the entries whose id the context did not hold when the call
    // began; two new entries of one id in one call are both kept.
    void add_transcript_entries(const std::vector<TranscriptEntry>& entries);
    void add_qa(const std::string& question, const std::string& answer);

    // The transcript as one user message, then each pair as a user and an
    // assistant message; plain text contents only.
    std::vector<llm::Message> build_messages() const;
    // "You: ..." for the user's lines, "Them: ..." for every other speaker.
    std::string get_transcript_text() const;
    std::vector<std::string> get_transcript_ids() const;
    // A copy whose lists grow apart from this context's.
    ConversationContext snapshot() const;

    const std::string& session_id() const { return session_id_; }
    const std::string& brain_id() const { return brain_id_; }
    std::vector<TranscriptEntry> transcript_entries() const;
    std::vector<QAPair> qa_history() const;

private:
    std::string transcript_text_locked() const;

    std::string session_id_;
    std::string brain_id_;
    mutable std::mutex mutex_;
    std::vector<TranscriptEntry> transcript_entries_;  // oldest first
    std::vector<QAPair> qa_history_;                   // oldest first
};

// One context per (session id, brain id); safe for concurrent use.
class ConversationContextCache {
public:
    ConversationContextCache() = default;
    ConversationContextCache(const ConversationContextCache&) = delete;
    ConversationContextCache& operator=(const ConversationContextCache&) = delete;

    // The context of the pair, made empty on first use; every call with the
    // same pair returns the same context, which lives until `clear` drops it
    // (holders of the returned handle keep it alive).
    std::shared_ptr<ConversationContext> get(const std::string& session_id, const std::string& brain_id);

    // Drops the contexts of `session_id` (any brain); none or the empty text
    // drops all.
    void clear(const std::optional<std::string>& session_id = std::nullopt);

private:
    std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::shared_ptr<ConversationContext>> _contexts;
};

}  // namespace quillora
