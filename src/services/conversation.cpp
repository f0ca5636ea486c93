#include "services/conversation.h"

#include <unordered_set>

namespace quillora {

namespace {

constexpr const char* TRANSCRIPT_HEADING = "[Live Transcript]";
constexpr const char* USER_LABEL = "You";
constexpr const char* OTHER_LABEL = "Them";

}  // namespace

ConversationContext::ConversationContext(std::string session_id, std::string brain_id,
                                         std::vector<TranscriptEntry> transcript_entries,
                                         std::vector<QAPair> qa_history)
    : session_id_(std::move(session_id)),
      brain_id_(std::move(brain_id)),
      transcript_entries_(std::move(transcript_entries)),
      qa_history_(std::move(qa_history)) {}

ConversationContext::ConversationContext(const ConversationContext& other)
    : session_id_(other.session_id_), brain_id_(other.brain_id_) {
    std::lock_guard lock(other.mutex_);
    transcript_entries_ = other.transcript_entries_;
    qa_history_ = other.qa_history_;
}

ConversationContext& ConversationContext::operator=(const ConversationContext& other) {
    if (this == &other) return *this;
    ConversationContext copy(other);
    std::lock_guard lock(mutex_);
    session_id_ = std::move(copy.session_id_);
    brain_id_ = std::move(copy.brain_id_);
    transcript_entries_ = std::move(copy.transcript_entries_);
    qa_history_ = std::move(copy.qa_history_);
    return *this;
}

void ConversationContext::add_transcript_entries(const std::vector<TranscriptEntry>& entries) {
    std::lock_guard lock(mutex_);
    std::unordered_set<std::string> held;
    for (const TranscriptEntry& entry : transcript_entries_) held.insert(entry.id);
    for (const TranscriptEntry& entry : entries) {
        if (!held.count(entry.id)) transcript_entries_.push_back(entry);
    }
}

void ConversationContext::add_qa(const std::string& question, const std::string& answer) {
    std::lock_guard lock(mutex_);
    qa_history_.push_back(QAPair{.question = question, .answer = answer});
}

std::string ConversationContext::transcript_text_locked() const {
    std::string text;
    for (std::size_t i = 0; i < transcript_entries_.size(); ++i) {
        const TranscriptEntry& entry = transcript_entries_[i];
        if (i > 0) text += '\n';
        text += entry.speaker == SpeakerType::USER ? USER_LABEL : OTHER_LABEL;
        text += ": ";
        text += entry.text;
    }
    return text;
}

std::vector<llm::Message> ConversationContext::build_messages() const {
    std::lock_guard lock(mutex_);
    std::vector<llm::Message> messages;
    if (!transcript_entries_.empty()) {
        messages.push_back({.role = "user", .content = std::string(TRANSCRIPT_HEADING) + "\n" + transcript_text_locked()});
    }
    for (const QAPair& pair : qa_history_) {
        messages.push_back({.role = "user", .content = pair.question});
        messages.push_back({.role = "assistant", .content = pair.answer});
    }
    return messages;
}

std::string ConversationContext::get_transcript_text() const {
    std::lock_guard lock(mutex_);
    return transcript_text_locked();
}

std::vector<std::string> ConversationContext::get_transcript_ids() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> ids;
    ids.reserve(transcript_entries_.size());
    for (const TranscriptEntry& entry : transcript_entries_) ids.push_back(entry.id);
    return ids;
}

ConversationContext ConversationContext::snapshot() const {
    return ConversationContext(*this);
}

std::vector<TranscriptEntry> ConversationContext::transcript_entries() const {
    std::lock_guard lock(mutex_);
    return transcript_entries_;
}

std::vector<QAPair> ConversationContext::qa_history() const {
    std::lock_guard lock(mutex_);
    return qa_history_;
}

std::shared_ptr<ConversationContext> ConversationContextCache::get(const std::string& session_id,
                                                                   const std::string& brain_id) {
    std::lock_guard lock(mutex_);
    auto& context = _contexts[{session_id, brain_id}];
    if (!context) context = std::make_shared<ConversationContext>(session_id, brain_id);
    return context;
}

void ConversationContextCache::clear(const std::optional<std::string>& session_id) {
    std::lock_guard lock(mutex_);
    if (!session_id || session_id->empty()) {
        _contexts.clear();
        return;
    }
    std::erase_if(_contexts, [&](const auto& item) { return item.first.first == *session_id; });
}

}  // namespace quillora
