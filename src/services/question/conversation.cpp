#include "services/question/conversation.h"

#include <unordered_set>
#include <utility>

namespace quillora {

namespace {

constexpr const char* TRANSCRIPT_HEADING = "[Live Transcript]";
constexpr const char* USER_LABEL = "You";
constexpr const char* OTHER_LABEL = "Them";

}  // namespace

TranscriptLines::TranscriptLines(std::vector<TranscriptEntry> lines) : size_(lines.size()) {
    if (!lines.empty()) runs_.push_back(std::make_shared<const std::vector<TranscriptEntry>>(std::move(lines)));
}

TranscriptLines::TranscriptLines(TranscriptLines&& other) noexcept
    : runs_(std::move(other.runs_)), growing_(std::move(other.growing_)), size_(std::exchange(other.size_, 0)) {
    other.clear();
}

TranscriptLines& TranscriptLines::operator=(TranscriptLines&& other) noexcept {
    runs_ = std::move(other.runs_);
    growing_ = std::move(other.growing_);
    size_ = std::exchange(other.size_, 0);
    other.clear();
    return *this;
}

void TranscriptLines::push_back(TranscriptEntry line) {
    growing_.push_back(std::move(line));
    ++size_;
}

void TranscriptLines::clear() {
    runs_.clear();
    growing_.clear();
    size_ = 0;
}

TranscriptLines TranscriptLines::share() {
    if (!growing_.empty()) {
        runs_.push_back(std::make_shared<const std::vector<TranscriptEntry>>(std::move(growing_)));
        growing_ = {};
    }
    return *this;
}

std::vector<TranscriptEntry> TranscriptLines::to_vector() const {
    std::vector<TranscriptEntry> lines;
    lines.reserve(size_);
    for_each([&lines](const TranscriptEntry& line) { lines.push_back(line); });
    return lines;
}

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

ConversationContext::ConversationContext(ConversationContext&& other) noexcept {
    std::lock_guard lock(other.mutex_);
    session_id_ = std::move(other.session_id_);
    brain_id_ = std::move(other.brain_id_);
    transcript_entries_ = std::move(other.transcript_entries_);
    qa_history_ = std::move(other.qa_history_);
    other.transcript_entries_.clear();
    other.qa_history_.clear();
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

ConversationContext& ConversationContext::operator=(ConversationContext&& other) noexcept {
    if (this == &other) return *this;
    std::scoped_lock lock(mutex_, other.mutex_);
    session_id_ = std::move(other.session_id_);
    brain_id_ = std::move(other.brain_id_);
    transcript_entries_ = std::move(other.transcript_entries_);
    qa_history_ = std::move(other.qa_history_);
    other.transcript_entries_.clear();
    other.qa_history_.clear();
    return *this;
}

void ConversationContext::add_transcript_entries(const std::vector<TranscriptEntry>& entries) {
    std::lock_guard lock(mutex_);
    append_new_entries_locked(entries);
}

void ConversationContext::add_transcript_entries(const TranscriptLines& entries) {
    std::lock_guard lock(mutex_);
    // Nothing held: every entry is new, and the lines can be shared.
    if (transcript_entries_.empty()) {
        transcript_entries_ = entries;
        return;
    }
    append_new_entries_locked(entries.to_vector());
}

void ConversationContext::append_new_entries_locked(const std::vector<TranscriptEntry>& entries) {
    std::unordered_set<std::string> held;
    transcript_entries_.for_each([&held](const TranscriptEntry& entry) { held.insert(entry.id); });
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
    bool first = true;
    transcript_entries_.for_each([&](const TranscriptEntry& entry) {
        if (!first) text += '\n';
        first = false;
        text += entry.speaker == SpeakerType::USER ? USER_LABEL : OTHER_LABEL;
        text += ": ";
        text += entry.text;
    });
    return text;
}

std::vector<llm::Message> ConversationContext::build_messages() const {
    std::lock_guard lock(mutex_);
    std::vector<llm::Message> messages;
    if (!transcript_entries_.empty()) {
        messages.push_back(
            {.role = "user", .content = std::string(TRANSCRIPT_HEADING) + "\n" + transcript_text_locked()});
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
    transcript_entries_.for_each([&ids](const TranscriptEntry& entry) { ids.push_back(entry.id); });
    return ids;
}

ConversationContext ConversationContext::snapshot() const { return ConversationContext(*this); }

std::vector<TranscriptEntry> ConversationContext::transcript_entries() const {
    std::lock_guard lock(mutex_);
    return transcript_entries_.to_vector();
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
