#pragma once

#include "core/json.h"
#include "models/audit_records.h"
#include "models/enums.h"
#include "models/records.h"
#include "services/database/rag_service.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The tools the model may call while it answers a question: what describes a
// tool, what a call may use and what it returns, the registry that decides
// which tools a request offers, and the two file tools.
namespace quillora {

class Embedder;
class FileScanner;

// What a tool call may use during one question.
struct ToolContext {
    std::vector<std::string> folder_ids;  // the brain's folder resources
    const Embedder* embedder = nullptr;   // none while the embedding model is not installed
    database::RAGService* rag = nullptr;
    const FileScanner* scanner = nullptr;
    std::vector<std::string> folder_paths;  // the same folders' paths
    // The same folders' display names, as the file tree shows them, so that
    // "<name>/<relative path>" can be read.
    std::vector<std::string> folder_names;
};

struct ToolResult {
    std::string output;  // what goes back to the model
    std::vector<FileReference> file_refs;
    std::vector<std::string> resource_ids;
    std::string summary;                                       // the call's headline in the feed
    std::vector<std::pair<std::string, std::string>> details;  // further (label, value) rows of its card

    bool operator==(const ToolResult&) const = default;
};

using ToolHandler = std::function<ToolResult(const Json& args, const ToolContext& ctx)>;
using ToolFilter = std::function<bool(const ToolContext& ctx)>;

struct Tool {
    std::string name;
    std::string description;  // the line the system prompt lists among the capabilities
    Json schema;              // the function-tool definition sent to the model
    ToolHandler handler;
    ToolFilter should_include;
    StepType step_type;
};

class ToolRegistry {
public:
    // Stores the tool under its name; a name registered again keeps its place.
    void register_tool(Tool tool);
    // Throws KeyError for a name that is not registered.
    const Tool& get(const std::string& name) const;
    // The registered tools a request with this context offers, in registration order.
    std::vector<Tool> get_available(const ToolContext& ctx) const;
    // Web search, code interpreter, then each offered tool's schema; a new list each call.
    std::vector<Json> build_schemas(const ToolContext& ctx) const;

private:
    std::vector<Tool> _tools;  // in the order names were first registered
};

// The hosted tools every request offers; they run at the model service.
Json web_search_tool();
Json code_interpreter_tool();

extern const Json SEARCH_FILES_SCHEMA;
extern const Json READ_FILE_SCHEMA;

// The process-wide registry: search_files, then read_file.
extern const ToolRegistry REGISTRY;

inline constexpr int SEARCH_LIMIT = 30;
inline constexpr std::size_t MAX_SEARCH_RESULTS = 10;
inline constexpr int MAX_RESULTS_PER_FILE = 2;
inline constexpr std::size_t MAX_READ_CHARS = 32000;
inline constexpr const char* TRUNCATION_NOTICE = "[Truncated \u2014 file is too large to show in full]";
inline constexpr const char* OUTSIDE_FOLDERS_MESSAGE = "path outside allowed folders: ";

ToolResult _handle_search_files(const Json& args, const ToolContext& ctx);
ToolResult _handle_read_file(const Json& args, const ToolContext& ctx);

// The search tool's result from the hits, best first: duplicates by text
// dropped, at most two per file base name, at most ten entries.
ToolResult search_hits_to_result(const std::string& query, const std::vector<database::SearchResult>& hits);

// `similarity` rounded to three decimals, ties to even, as a JSON number.
double round_relevance(double similarity);

}  // namespace quillora
