// The live page's questions: the preset-question rows, the typed question,
// and each question's thread, whose reports become the feed's status lines,
// tool-call cards and streamed answer, and whose answer is stored.
#include "ui/widgets/live_view.h"

#include "core/text.h"
#include "services/database/question_repository.h"
#include "ui/app_services.h"
#include "ui/threads/query_execution_thread.h"
#include "ui/widgets/chat_feed.h"

#include <QLayoutItem>
#include <QLineEdit>
#include <QScrollArea>
#include <QVBoxLayout>

namespace quillora {

namespace {

// A question group's status line while the embedding model is still being loaded.
const QString PREPARING_TEXT = QStringLiteral("Preparing the embedding model...");

// What a question group's status line says while a step of its run is going on.
QString status_text(StepType step) {
    switch (step) {
        case StepType::LISTENING:
            return QStringLiteral("Listening to the conversation");
        case StepType::SEARCHING_FILES:
            return QStringLiteral("Looking through your files");
        case StepType::READING_FILE:
            return QStringLiteral("Reading file...");
        case StepType::GENERATING:
            return QStringLiteral("Thinking...");
    }
    return QStringLiteral("Working...");
}

}  // namespace

void LiveView::load_questions(const std::string& brain_id) {
    // Everything but the trailing stretch goes.
    while (_questions_layout->count() > 1) {
        std::unique_ptr<QLayoutItem> entry(_questions_layout->takeAt(0));
        if (QWidget* widget = entry->widget()) widget->deleteLater();
    }
    _question_rows.clear();
    for (const Question& question : app.question_repo->get_by_brain(brain_id)) {
        auto* row = new LiveQuestionRow(question);
        connect(row, &LiveQuestionRow::clicked, this, &LiveView::_on_question_clicked);
        _question_rows.push_back(row);
        _questions_layout->insertWidget(_questions_layout->count() - 1, row);
    }
    // The list's height follows its rows.
    _questions_scroll->updateGeometry();
}

void LiveView::_on_question_clicked(const Question& question) {
    _set_active_question(question.id);
    // A preset question is asked exactly as stored.
    _do_execute_query(question.text, QueryType::PRESET, question.id);
}

void LiveView::_set_active_question(const std::optional<std::string>& question_id) {
    _active_question_id = question_id;
    for (LiveQuestionRow* row : _question_rows) row->set_active(question_id && row->question.id == *question_id);
}

void LiveView::_send_freeform() {
    const std::string text = text::strip(_input->text().toStdString());
    if (text.empty()) return;
    _input->clear();
    _set_active_question(std::nullopt);
    _do_execute_query(text, QueryType::FREEFORM);
}

void LiveView::_do_execute_query(const std::string& query_text, QueryType query_type,
                                 const std::optional<std::string>& question_id) {
    if (!_active_brain || !_session) return;
    const std::string session_id = _session->id;
    const std::string thread_id = generate_id();

    // The lines heard so far, shared rather than copied (a day's recording
    // holds tens of thousands); those arriving later are not this question's.
    TranscriptLines transcript = _final_transcripts.share();
    if (_partial_entry) transcript.push_back(*_partial_entry);

    // Both rows before the thread starts, so the answer keeps the place
    // right after its question whatever is stored while it streams.
    const std::int64_t position = _feed_repo.get_next_position(session_id);
    _feed_repo.create(ChatFeedItem{
        .session_id = session_id, .item_type = FeedItemType::QUESTION, .content = query_text, .position = position});
    const ChatFeedItem answer_row = _feed_repo.create(ChatFeedItem{
        .session_id = session_id, .item_type = FeedItemType::ANSWER, .position = position + 1, .thread_id = thread_id});
    _answer_feed_ids[thread_id] = answer_row.id;
    _shown_answers[thread_id].clear();
    _chat_feed->add_query_group(thread_id, QString::fromStdString(query_text));

    ConversationContext snapshot = _conversation_cache.get(session_id, _active_brain->id)->snapshot();
    snapshot.add_transcript_entries(transcript);

    // A model still being loaded is waited for on the question's own thread.
    EmbedderHandle embedder = app.current_embedder();
    if (embedder.is_loading()) _chat_feed->update_status(thread_id, PREPARING_TEXT);

    auto thread = std::make_unique<QueryExecutionThread>(*app.db, std::move(embedder), session_id, *_active_brain,
                                                         query_text, std::move(transcript), query_type, question_id,
                                                         thread_id, std::move(snapshot), secrets(), app.llm_base_url());
    QueryExecutionThread* started = thread.get();
    connect(started, &QueryExecutionThread::step_update, this, &LiveView::_on_step_update);
    connect(started, &QueryExecutionThread::delta, this, &LiveView::_on_delta);
    connect(started, &QueryExecutionThread::complete, this, &LiveView::_on_complete);
    connect(started, &QueryExecutionThread::tool_call, this, &LiveView::_on_tool_call);
    connect(started, &QueryExecutionThread::error, this, &LiveView::_on_error);
    connect(started, &QThread::finished, this, [this, thread_id] { _on_thread_finished(thread_id); });
    _active_threads[thread_id] = std::move(thread);
    started->start();
}

void LiveView::_on_step_update(const std::string& thread_id, const ExecutionStep& step) {
    // A step that ended (completed, or failed) takes its status line with it.
    if (step.status != StepStatus::IN_PROGRESS) {
        _chat_feed->remove_status(thread_id);
        return;
    }
    _chat_feed->update_status(thread_id, status_text(step.step_type));
}

void LiveView::_on_delta(const std::string& thread_id, const std::string& text) {
    if (const auto shown = _shown_answers.find(thread_id); shown != _shown_answers.end()) shown->second += text;
    _chat_feed->append_answer_delta(thread_id, QString::fromStdString(text));
}

void LiveView::_on_tool_call(const std::string& thread_id, const ToolCallDetail& detail) {
    _chat_feed->add_tool_call(thread_id, detail);
}

void LiveView::_on_complete(const std::string& thread_id, const AIResponse& response) {
    _chat_feed->remove_status(thread_id);
    _chat_feed->set_answer_complete(thread_id, response.file_references);
    // The row keeps what the user read: the text of every model round.
    const std::string shown = _shown_answers.contains(thread_id) ? _shown_answers[thread_id] : response.text;
    _shown_answers.erase(thread_id);
    if (const auto row = _answer_feed_ids.find(thread_id); row != _answer_feed_ids.end()) {
        _feed_repo.update_content(row->second, shown);
        _answer_feed_ids.erase(row);
    }
    if (const auto known = _active_threads.find(thread_id); known != _active_threads.end()) {
        const QueryExecutionThread& thread = *known->second;
        _conversation_cache.get(thread.session_id, thread.brain.id)->add_qa(thread.query_text, response.text);
    }
}

void LiveView::_on_error(const std::string& thread_id, const std::string& message) {
    const std::string failure = FAILED_PREFIX + message;
    _chat_feed->update_status(thread_id, QString::fromStdString(failure));
    _chat_feed->set_answer_complete(thread_id);
    _shown_answers.erase(thread_id);
    if (const auto row = _answer_feed_ids.find(thread_id); row != _answer_feed_ids.end()) {
        _feed_repo.update_content(row->second, failure);
        _answer_feed_ids.erase(row);
    }
}

void LiveView::_on_thread_finished(const std::string& thread_id) {
    const auto known = _active_threads.find(thread_id);
    if (known == _active_threads.end()) return;
    // Its run has ended; the object goes once the thread itself has.
    known->second.release()->deleteLater();
    _active_threads.erase(known);
    // A run that ended without a word (no completion, no failure) leaves
    // nothing waiting for it.
    _answer_feed_ids.erase(thread_id);
    _shown_answers.erase(thread_id);
}

}  // namespace quillora
