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

// Transcript lines, oldest first, that are copied without copying a line:
// they are kept in runs that nobody changes any more, shared by every copy,
// and only the lines added since the last share are a copy's own. A question
// takes the lines of a whole day's recording on the main thread this way, in
// a time that grows with the questions asked, not with the lines.
class TranscriptLines {
public:
    TranscriptLines() = default;
    // One run of `lines`.
    TranscriptLines(std::vector<TranscriptEntry> lines);  // NOLINT(google-explicit-constructor): a list of lines
    TranscriptLines(const TranscriptLines&) = default;
    TranscriptLines& operator=(const TranscriptLines&) = default;
    // The moved-from list is empty.
    TranscriptLines(TranscriptLines&& other) noexcept;
    TranscriptLines& operator=(TranscriptLines&& other) noexcept;

    void push_back(TranscriptEntry line);
    void clear();
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    // A copy sharing every line with this one: the lines added so far become
    // a run of their own, which neither adds to afterwards.
    TranscriptLines share();
    std::vector<TranscriptEntry> to_vector() const;
    // Calls `visit(entry)` for each line, oldest first.
    template <class Visit>
    void for_each(Visit visit) const {
        for (const auto& run : runs_)
            for (const TranscriptEntry& line : *run) visit(line);
        for (const TranscriptEntry& line : growing_) visit(line);
    }

private:
    std::vector<std::shared_ptr<const std::vector<TranscriptEntry>>> runs_;
    std::vector<TranscriptEntry> growing_;  // the lines added since the last share
    std::size_t size_ = 0;
};

// Every operation is one indivisible step towards the others, so questions
// running on several threads may share one context. Copies (and snapshots)
// get a lock of their own; a move takes the other's lists, which it leaves
// empty.
class ConversationContext {
public:
    ConversationContext(std::string session_id, std::string brain_id,
                        std::vector<TranscriptEntry> transcript_entries = {}, std::vector<QAPair> qa_history = {});
    ConversationContext(const ConversationContext& other);
    ConversationContext(ConversationContext&& other) noexcept;
    ConversationContext& operator=(const ConversationContext& other);
    ConversationContext& operator=(ConversationContext&& other) noexcept;

    // Appends the entries whose id the context did not hold when the call
    // began; two new entries of one id in one call are both kept.
    void add_transcript_entries(const std::vector<TranscriptEntry>& entries);
    // The same; a context that holds no entries yet shares the given lines
    // rather than copying them.
    void add_transcript_entries(const TranscriptLines& entries);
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
    void append_new_entries_locked(const std::vector<TranscriptEntry>& entries);

    std::string session_id_;
    std::string brain_id_;
    mutable std::mutex mutex_;
    TranscriptLines transcript_entries_;
    std::vector<QAPair> qa_history_;  // oldest first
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
