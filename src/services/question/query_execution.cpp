#include "services/question/query_execution.h"

#include "core/error.h"
#include "services/database/ai_response_repository.h"
#include "services/database/execution_step_repository.h"
#include "services/database/interaction_repository.h"
#include "services/database/rag_service.h"
#include "services/database/resource_repository.h"
#include "services/database/tool_call_repository.h"
#include "services/files/scanner.h"
#include "services/llm/service.h"
#include "services/question/context_assembly.h"
#include "services/question/prompt.h"

#include <chrono>
#include <unordered_set>

namespace quillora {

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t elapsed_ms(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

std::vector<Resource> of_type(const std::vector<Resource>& resources, ResourceType type) {
    std::vector<Resource> kept;
    for (const Resource& resource : resources) {
        if (resource.resource_type == type) kept.push_back(resource);
    }
    return kept;
}

// Each name once, at its first place.
std::vector<std::string> citable_source_names(const std::vector<FileReference>& file_refs,
                                              const std::vector<Resource>& resources,
                                              const std::vector<std::string>& folder_file_names) {
    std::vector<std::string> names;
    std::unordered_set<std::string> seen;
    auto add = [&](const std::string& name) {
        if (seen.insert(name).second) names.push_back(name);
    };
    for (const FileReference& ref : file_refs) add(ref.display_name);
    for (const Resource& resource : resources) {
        if (resource.resource_type == ResourceType::FILE) add(resource.name);
    }
    for (const std::string& name : folder_file_names) add(name);
    return names;
}

std::string step_details(const Json& args, const std::vector<FileReference>& file_refs) {
    Json details = Json::object();
    details["query"] = args.is_object() && args.contains("query") ? args["query"] : Json("");
    Json matched = Json::array();
    for (const FileReference& ref : file_refs) matched.push_back(ref.display_name);
    details["matched_files"] = std::move(matched);
    return json::dumps(details);
}

Json function_call_output(const std::string& call_id, const std::string& output) {
    Json item = Json::object();
    item["type"] = "function_call_output";
    item["call_id"] = call_id;
    item["output"] = output;
    return item;
}

bool is_offered(const std::vector<Tool>& offered, const std::string& name) {
    for (const Tool& tool : offered) {
        if (tool.name == name) return true;
    }
    return false;
}

}  // namespace

ConversationContextCache& _context_cache() {
    static ConversationContextCache cache;
    return cache;
}

struct QueryExecutionService::Repositories {
    Repositories(database::Database& db, SecretsStore& store, std::string base_url)
        : _interaction_repo(db),
          _response_repo(db),
          _step_repo(db),
          _resource_repo(db),
          _tool_call_repo(db),
          _llm(&db, store, std::move(base_url)),
          _rag(db) {}

    database::InteractionRepository _interaction_repo;
    database::AIResponseRepository _response_repo;
    database::ExecutionStepRepository _step_repo;
    database::ResourceRepository _resource_repo;
    database::ToolCallRepository _tool_call_repo;
    llm::LLMService _llm;
    database::RAGService _rag;
};

QueryExecutionService::QueryExecutionService(database::Database& db, const Embedder* embedder,
                                             SecretsStore& secrets_store, std::string model_base_url)
    : db(db),
      embedder(embedder),
      repos_(std::make_unique<Repositories>(db, secrets_store, std::move(model_base_url))) {}

QueryExecutionService::~QueryExecutionService() = default;

AIResponse QueryExecutionService::execute(const QueryContext& ctx, const ExecutionCallbacks& callbacks) {
    const Clock::time_point started = Clock::now();
    Interaction interaction = _create_interaction(ctx);
    const std::shared_ptr<ConversationContext> own_context = _context_cache().get(ctx.session_id, ctx.brain.id);

    const ExecutionStep listening = _emit_step(interaction.id, StepType::LISTENING, callbacks.on_step);
    own_context->add_transcript_entries(ctx.transcript);
    const ConversationContext& conversation = ctx.conversation_snapshot ? *ctx.conversation_snapshot : *own_context;
    const std::vector<std::string> transcript_ids = conversation.get_transcript_ids();
    _complete_step(listening.id, callbacks.on_step);

    const std::vector<Resource> resources = repos_->_resource_repo.get_by_brain(ctx.brain.id);
    const std::vector<Resource> folders = of_type(resources, ResourceType::FOLDER);
    std::vector<std::string> folder_ids;
    std::vector<std::string> folder_paths;
    std::vector<std::string> folder_names;
    for (const Resource& folder : folders) {
        folder_ids.push_back(folder.id);
        folder_paths.push_back(folder.path);
        folder_names.push_back(folder.name);
    }

    const std::optional<std::string> file_tree = _build_file_tree(folders);
    interaction.transcript_snapshot = transcript_ids;
    const std::string documents = _gather_file_context(ctx.brain.id);

    std::vector<FileReference> file_refs;
    std::vector<std::string> resource_ids;
    const ImageContent images = _gather_image_content(ctx.brain.id);
    const std::vector<Json>& image_blocks = images.blocks;
    file_refs.insert(file_refs.end(), images.references.begin(), images.references.end());
    // The model hears of every attached file it does not get.
    const std::string file_context = with_document_lines(documents, images.missing);

    const FileScanner scanner;
    const ToolContext tool_ctx{.folder_ids = folder_ids,
                               .embedder = embedder,
                               .rag = &repos_->_rag,
                               .scanner = &scanner,
                               .folder_paths = folder_paths,
                               .folder_names = folder_names};
    const std::vector<Json> tools = REGISTRY.build_schemas(tool_ctx);
    interaction.tools = tools;

    const std::vector<llm::Message> messages = _build_messages(conversation, ctx.query_text, image_blocks);
    const Json audit_messages = llm::OpenAIProvider::build_input(messages);
    interaction.messages = std::vector<Json>(audit_messages.begin(), audit_messages.end());

    std::vector<Json> extra_input;
    std::int64_t tokens_input = 0;
    std::int64_t tokens_output = 0;
    const std::vector<Tool> available = REGISTRY.get_available(tool_ctx);
    const std::vector<std::string> folder_file_names = _get_folder_file_names(folders);

    llm::LLMResponse response;
    for (int round = 1; round <= MAX_ROUNDS; ++round) {
        const std::vector<std::string> source_names = citable_source_names(file_refs, resources, folder_file_names);
        const std::string system_prompt =
            SystemPromptBuilder()
                .identity(ctx.brain)
                .template_context(ctx.brain)
                .transcript_note()
                .capabilities(available, !folder_ids.empty())
                .file_tree(file_tree)
                .file_context(file_context)
                .citations(source_names.empty() ? std::nullopt : std::optional(source_names))
                .rules()
                .build();
        interaction.system_prompt = system_prompt;

        const ExecutionStep generating = _emit_step(interaction.id, StepType::GENERATING, callbacks.on_step);
        response = _call_llm(messages, system_prompt, tools, extra_input, callbacks.on_delta);
        _complete_step(generating.id, callbacks.on_step);
        tokens_input += response.tokens_input;
        tokens_output += response.tokens_output;

        if (response.tool_calls.empty()) break;
        extra_input.insert(extra_input.end(), response.output_items.begin(), response.output_items.end());
        for (const llm::ToolCall& call : response.tool_calls) {
            extra_input.push_back(
                _run_tool_call(call, tool_ctx, available, callbacks, interaction.id, file_refs, resource_ids));
        }
    }

    interaction.resources_used = resource_ids;
    repos_->_interaction_repo.update(interaction);
    own_context->add_qa(ctx.query_text, response.text);
    const std::int64_t latency = elapsed_ms(started);

    AIResponse answer{.interaction_id = interaction.id,
                      .text = response.text,
                      .file_references = file_refs,
                      .model_used = response.model,
                      .tokens_input = tokens_input,
                      .tokens_output = tokens_output,
                      .latency_ms = latency};
    answer = repos_->_response_repo.create(answer);
    callbacks.on_complete(answer);
    return answer;
}

std::vector<std::string> QueryExecutionService::_get_folder_file_names(
    const std::vector<Resource>& folder_resources) const {
    return folder_file_names(folder_resources);
}

std::string QueryExecutionService::_gather_file_context(const std::string& brain_id) {
    return file_context_text(repos_->_resource_repo.get_by_brain(brain_id));
}

ImageContent QueryExecutionService::_gather_image_content(const std::string& brain_id) {
    return image_content(repos_->_resource_repo.get_by_brain(brain_id));
}

std::vector<llm::Message> QueryExecutionService::_build_messages(const ConversationContext& conversation,
                                                                 const std::string& query,
                                                                 const std::vector<Json>& image_blocks) const {
    return build_question_messages(conversation, query, image_blocks);
}

Interaction QueryExecutionService::_create_interaction(const QueryContext& ctx) {
    return repos_->_interaction_repo.create(Interaction{.session_id = ctx.session_id,
                                                        .brain_id = ctx.brain.id,
                                                        .question_id = ctx.question_id,
                                                        .query_type = ctx.query_type,
                                                        .query_text = ctx.query_text});
}

ExecutionStep QueryExecutionService::_emit_step(const std::string& interaction_id, StepType step_type,
                                                const std::function<void(const ExecutionStep&)>& on_step) {
    ExecutionStep step =
        repos_->_step_repo.create(ExecutionStep{.interaction_id = interaction_id, .step_type = step_type});
    on_step(step);
    return step;
}

void QueryExecutionService::_complete_step(const std::string& step_id,
                                           const std::function<void(const ExecutionStep&)>& on_step) {
    repos_->_step_repo.complete(step_id);
    on_step(ExecutionStep{.id = step_id, .status = StepStatus::COMPLETED});
}

llm::LLMResponse QueryExecutionService::_call_llm(const std::vector<llm::Message>& messages,
                                                  const std::string& system_prompt, const std::vector<Json>& tools,
                                                  const std::vector<Json>& extra_input,
                                                  const std::function<void(const std::string&)>& on_delta) {
    // The round's final notice is not an answer piece.
    auto forward = [&on_delta](const std::string& delta, bool is_final) {
        if (!is_final) on_delta(delta);
    };
    std::unique_ptr<llm::DeltaStream> stream = repos_->_llm.stream(
        messages, system_prompt, forward, tools, extra_input.empty() ? std::nullopt : std::optional(extra_input));
    return stream->drain();
}

Json QueryExecutionService::_run_tool_call(const llm::ToolCall& tc, const ToolContext& tool_ctx,
                                           const std::vector<Tool>& offered, const ExecutionCallbacks& callbacks,
                                           const std::string& interaction_id, std::vector<FileReference>& file_refs,
                                           std::vector<std::string>& resource_ids) {
    // A function the request did not offer runs nothing; the model is told
    // so and the question goes on.
    if (!is_offered(offered, tc.name)) {
        const std::string output = "Error: the tool " + tc.name + " is not available";
        Json arguments = Json::object();
        try {
            arguments = json::loads(tc.arguments);
        } catch (const ValueError&) {}
        repos_->_tool_call_repo.create(ToolCallRecord{.interaction_id = interaction_id,
                                                      .call_id = tc.call_id,
                                                      .tool_name = tc.name,
                                                      .arguments = std::move(arguments),
                                                      .result = output,
                                                      .duration_ms = 0});
        return function_call_output(tc.call_id, output);
    }

    const Tool& tool = REGISTRY.get(tc.name);
    const ExecutionStep step = _emit_step(interaction_id, tool.step_type, callbacks.on_step);
    const Clock::time_point started = Clock::now();
    const Json args = json::loads(tc.arguments);
    const ToolResult result = tool.handler(args, tool_ctx);
    const std::int64_t duration = elapsed_ms(started);

    file_refs.insert(file_refs.end(), result.file_refs.begin(), result.file_refs.end());
    resource_ids.insert(resource_ids.end(), result.resource_ids.begin(), result.resource_ids.end());
    repos_->_step_repo.update_details(step.id, step_details(args, result.file_refs));
    _complete_step(step.id, callbacks.on_step);

    ToolCallDetail detail{.summary = result.summary, .details = result.details};
    detail.details.emplace_back(std::to_string(duration) + "ms", "");
    callbacks.on_tool_call(detail);

    repos_->_tool_call_repo.create(ToolCallRecord{.interaction_id = interaction_id,
                                                  .call_id = tc.call_id,
                                                  .tool_name = tc.name,
                                                  .arguments = args,
                                                  .result = result.output,
                                                  .duration_ms = duration});
    return function_call_output(tc.call_id, result.output);
}

}  // namespace quillora
