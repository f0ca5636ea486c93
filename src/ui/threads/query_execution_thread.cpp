#include "ui/threads/query_execution_thread.h"

#include "services/question/query_execution.h"

namespace quillora {

QueryExecutionThread::QueryExecutionThread(database::Database& db, EmbedderHandle embedder, std::string session_id,
                                           Brain brain, std::string query_text, TranscriptLines transcript,
                                           QueryType query_type, std::optional<std::string> question_id,
                                           std::optional<std::string> thread_id,
                                           std::optional<ConversationContext> conversation_snapshot,
                                           SecretsStore& secrets_store, std::string model_base_url)
    : db(db),
      embedder(std::move(embedder)),
      session_id(std::move(session_id)),
      brain(std::move(brain)),
      query_text(std::move(query_text)),
      transcript(std::move(transcript)),
      query_type(query_type),
      question_id(std::move(question_id)),
      thread_id(thread_id.value_or(std::string())),
      conversation_snapshot(std::move(conversation_snapshot)),
      _secrets_store(secrets_store),
      _model_base_url(std::move(model_base_url)) {}

void QueryExecutionThread::work() {
    try {
        const std::shared_ptr<const Embedder> model = embedder.get();  // waits while it is still being loaded
        QueryExecutionService service(db, model.get(), _secrets_store, _model_base_url);
        const QueryContext context{.session_id = session_id,
                                   .brain = brain,
                                   .query_text = query_text,
                                   .transcript = transcript.to_vector(),
                                   .query_type = query_type,
                                   .question_id = question_id,
                                   .conversation_snapshot = conversation_snapshot};
        const ExecutionCallbacks callbacks{
            .on_step = [this](const ExecutionStep& step) { emit step_update(thread_id, step); },
            .on_delta = [this](const std::string& text) { emit delta(thread_id, text); },
            .on_complete = [this](const AIResponse& response) { emit complete(thread_id, response); },
            .on_tool_call = [this](const ToolCallDetail& detail) { emit tool_call(thread_id, detail); },
        };
        service.execute(context, callbacks);
    } catch (const std::exception& failure) {
        emit error(thread_id, failure.what());
    } catch (...) {
        emit error(thread_id, "unknown failure");
    }
}

}  // namespace quillora
