#pragma once

#include "core/worker_thread.h"
#include "models/audit_records.h"
#include "models/records.h"
#include "services/llm/openai_provider.h"
#include "services/question/conversation.h"
#include "services/secrets.h"
#include "ui/threads/embedder_load_thread.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillora::database {
class Database;
}

namespace quillora {

// Answers one question on a thread of its own and reports its progress as
// queued signals, each led by the thread id the caller gave, so that several
// questions can run beside the interface without their progress mixing.
class QueryExecutionThread : public WorkerThread {
    Q_OBJECT
public:
    // Only stores the values; nothing runs before `start()`. `secrets_store`
    // and `model_base_url` say where the API key comes from and where model
    // requests go; the defaults are the application's. The embedder (none
    // while the model is not installed) is shared, so it stays loaded while
    // the question uses it however the application replaces its own; one
    // still being loaded is waited for on the question's thread.
    QueryExecutionThread(database::Database& db, EmbedderHandle embedder, std::string session_id, Brain brain,
                         std::string query_text, TranscriptLines transcript, QueryType query_type = QueryType::FREEFORM,
                         std::optional<std::string> question_id = std::nullopt,
                         std::optional<std::string> thread_id = std::nullopt,
                         std::optional<ConversationContext> conversation_snapshot = std::nullopt,
                         SecretsStore& secrets_store = secrets(), std::string model_base_url = llm::OPENAI_BASE_URL);

    database::Database& db;
    const EmbedderHandle embedder;
    const std::string session_id;
    const Brain brain;
    const std::string query_text;
    // Shared with the page's own lines; the question reads them on its thread.
    const TranscriptLines transcript;
    const QueryType query_type;
    const std::optional<std::string> question_id;
    const std::string thread_id;  // empty when none was given
    const std::optional<ConversationContext> conversation_snapshot;

signals:
    void step_update(const std::string& thread_id, const quillora::ExecutionStep& step);
    void delta(const std::string& thread_id, const std::string& text);
    void complete(const std::string& thread_id, const quillora::AIResponse& response);
    // The question failed; no `complete` follows, the thread ends normally.
    void error(const std::string& thread_id, const std::string& message);
    void tool_call(const std::string& thread_id, const quillora::ToolCallDetail& detail);

protected:
    void work() override;

private:
    SecretsStore& _secrets_store;
    const std::string _model_base_url;
};

}  // namespace quillora
