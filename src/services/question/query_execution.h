#pragma once

#include "core/json.h"
#include "models/audit_records.h"
#include "models/records.h"
#include "services/llm/interfaces.h"
#include "services/llm/openai_provider.h"
#include "services/question/context_assembly.h"
#include "services/question/conversation.h"
#include "services/question/tools.h"
#include "services/secrets.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillora::database {
class Database;
}

namespace quillora {

class Embedder;

// The input of one question.
struct QueryContext {
    std::string session_id;
    Brain brain;
    std::string query_text;
    std::vector<TranscriptEntry> transcript = {};
    QueryType query_type = QueryType::FREEFORM;
    std::optional<std::string> question_id = std::nullopt;
    // The caller's conversation for this question; without one the
    // pipeline's own context of the session and brain is used.
    std::optional<ConversationContext> conversation_snapshot = std::nullopt;
};

// How one question reports progress; every callback runs on the question's
// thread, in the order the question makes progress.
struct ExecutionCallbacks {
    std::function<void(const ExecutionStep&)> on_step;        // a step started, or one completed
    std::function<void(const std::string&)> on_delta;         // a piece of answer text
    std::function<void(const AIResponse&)> on_complete;       // the stored answer; the last call
    std::function<void(const ToolCallDetail&)> on_tool_call;  // a tool call finished
};

inline constexpr int MAX_ROUNDS = 5;

// Shared by every question of the process and never cleared: each question
// adds its transcript lines and, when it ends well, its question and answer.
ConversationContextCache& _context_cache();

// Answers one question from start to stored answer: the audit trail, the
// brain's context, at most five streamed model rounds with the tool calls
// the model asks for, and the answer. One service per question.
class QueryExecutionService {
public:
    // `embedder` may be none while the embedding model is not installed.
    // `secrets_store` and `model_base_url` say where the API key comes from and
    // where requests go; the defaults are the application's.
    QueryExecutionService(database::Database& db, const Embedder* embedder, SecretsStore& secrets_store = secrets(),
                          std::string model_base_url = llm::OPENAI_BASE_URL);
    ~QueryExecutionService();
    QueryExecutionService(const QueryExecutionService&) = delete;
    QueryExecutionService& operator=(const QueryExecutionService&) = delete;

    // Runs the whole question on the calling thread and returns the stored
    // answer. Any failure leaves at once, without `on_complete`; the rows
    // written so far stay.
    AIResponse execute(const QueryContext& ctx, const ExecutionCallbacks& callbacks);

    std::vector<std::string> _get_folder_file_names(const std::vector<Resource>& folder_resources) const;
    std::string _gather_file_context(const std::string& brain_id);
    // The pictures' blocks and references, and a line for each picture that
    // could not be read.
    ImageContent _gather_image_content(const std::string& brain_id);
    std::vector<llm::Message> _build_messages(const ConversationContext& conversation, const std::string& query,
                                              const std::vector<Json>& image_blocks) const;

private:
    struct Repositories;

    Interaction _create_interaction(const QueryContext& ctx);
    ExecutionStep _emit_step(const std::string& interaction_id, StepType step_type,
                             const std::function<void(const ExecutionStep&)>& on_step);
    void _complete_step(const std::string& step_id, const std::function<void(const ExecutionStep&)>& on_step);
    llm::LLMResponse _call_llm(const std::vector<llm::Message>& messages, const std::string& system_prompt,
                               const std::vector<Json>& tools, const std::vector<Json>& extra_input,
                               const std::function<void(const std::string&)>& on_delta);
    Json _run_tool_call(const llm::ToolCall& tc, const ToolContext& tool_ctx, const std::vector<Tool>& offered,
                        const ExecutionCallbacks& callbacks, const std::string& interaction_id,
                        std::vector<FileReference>& file_refs, std::vector<std::string>& resource_ids);

    database::Database& db;
    const Embedder* embedder;
    std::unique_ptr<Repositories> repos_;  // the repositories, language-model service and retrieval service
};

}  // namespace quillora
