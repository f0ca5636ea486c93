#include "services/question/tools.h"

#include "core/error.h"
#include "core/text.h"
#include "services/embeddings/embedder.h"
#include "services/files/gitignore.h"
#include "services/files/regular_file.h"
#include "services/files/scanner.h"
#include "services/files/text_extraction.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>

namespace fs = std::filesystem;

namespace quillora {

namespace {

bool has_folders(const ToolContext& ctx) { return !ctx.folder_ids.empty(); }

Json function_schema(const std::string& name, const std::string& description, const std::string& parameter,
                     const std::string& parameter_description) {
    Json property = Json::object();
    property["type"] = "string";
    property["description"] = parameter_description;
    Json properties = Json::object();
    properties[parameter] = std::move(property);
    Json parameters = Json::object();
    parameters["type"] = "object";
    parameters["properties"] = std::move(properties);
    parameters["required"] = Json::array({parameter});
    parameters["additionalProperties"] = false;
    Json schema = Json::object();
    schema["type"] = "function";
    schema["name"] = name;
    schema["description"] = description;
    schema["parameters"] = std::move(parameters);
    schema["strict"] = true;
    return schema;
}

std::string string_argument(const Json& args, const char* name) {
    if (!args.is_object() || !args.contains(name)) throw KeyError(std::string("missing argument: ") + name);
    const Json& value = args[name];
    if (!value.is_string()) throw ValueError(std::string("argument is not a text: ") + name);
    return value.get<std::string>();
}

}  // namespace

// --- Registry ---

void ToolRegistry::register_tool(Tool tool) {
    for (Tool& existing : _tools) {
        if (existing.name == tool.name) {
            existing = std::move(tool);
            return;
        }
    }
    _tools.push_back(std::move(tool));
}

const Tool& ToolRegistry::get(const std::string& name) const {
    for (const Tool& tool : _tools) {
        if (tool.name == name) return tool;
    }
    throw KeyError("unknown tool: " + name);
}

std::vector<Tool> ToolRegistry::get_available(const ToolContext& ctx) const {
    std::vector<Tool> available;
    for (const Tool& tool : _tools) {
        if (tool.should_include(ctx)) available.push_back(tool);
    }
    return available;
}

std::vector<Json> ToolRegistry::build_schemas(const ToolContext& ctx) const {
    std::vector<Json> schemas{web_search_tool(), code_interpreter_tool()};
    for (const Tool& tool : _tools) {
        if (tool.should_include(ctx)) schemas.push_back(tool.schema);
    }
    return schemas;
}

Json web_search_tool() {
    Json tool = Json::object();
    tool["type"] = "web_search";
    return tool;
}

Json code_interpreter_tool() {
    Json container = Json::object();
    container["type"] = "auto";
    Json tool = Json::object();
    tool["type"] = "code_interpreter";
    tool["container"] = std::move(container);
    return tool;
}

const Json SEARCH_FILES_SCHEMA = function_schema(
    "search_files",
    "Search through the user's files and folders. ALWAYS use this tool when the user's question could be answered "
    "or supported by their documents. Search proactively \u2014 don't ask the user what to search for.",
    "query", "Natural language search query to find relevant content");

const Json READ_FILE_SCHEMA = function_schema(
    "read_file",
    "Read the full contents of a specific file. Use this after searching to get more context from a file, or when "
    "the user asks about a specific file visible in the file tree.",
    "path", "Full file path to read");

const ToolRegistry REGISTRY = [] {
    ToolRegistry registry;
    registry.register_tool(Tool{
        .name = "search_files",
        .description = "Search files: search through scanned folders for relevant content. Always search first, "
                       "never ask what to look for.",
        .schema = SEARCH_FILES_SCHEMA,
        .handler = _handle_search_files,
        .should_include = has_folders,
        .step_type = StepType::SEARCHING_FILES,
    });
    registry.register_tool(Tool{
        .name = "read_file",
        .description = "Read the full contents of a specific file",
        .schema = READ_FILE_SCHEMA,
        .handler = _handle_read_file,
        .should_include = has_folders,
        .step_type = StepType::READING_FILE,
    });
    return registry;
}();

// --- search_files ---

double round_relevance(double similarity) {
    // printf rounds the exact binary value correctly, ties to even, as
    // Python's round(x, 3) does.
    char digits[64];
    std::snprintf(digits, sizeof digits, "%.3f", similarity);
    return std::strtod(digits, nullptr);
}

ToolResult search_hits_to_result(const std::string& query, const std::vector<database::SearchResult>& hits) {
    std::vector<std::string> entries;
    ToolResult result{.output = ""};
    std::unordered_set<std::string> seen_texts;
    std::unordered_set<std::string> seen_paths;
    std::unordered_set<std::string> seen_resources;
    std::unordered_map<std::string, int> per_name;

    for (const database::SearchResult& hit : hits) {
        const DocumentChunk& chunk = hit.chunk;
        if (!seen_texts.insert(chunk.text).second) continue;
        const std::string display_name = file_name(chunk.filepath);
        int& count = per_name[display_name];
        if (count >= MAX_RESULTS_PER_FILE) continue;
        ++count;

        // A chunk whose resource row is gone still names its resource by id.
        const std::string resource_id = hit.resource ? hit.resource->id : chunk.resource_id;
        Json entry = Json::object();
        entry["source"] = hit.resource ? hit.resource->name : std::string();
        entry["filepath"] = chunk.filepath;
        entry["text"] = chunk.text;
        entry["relevance"] = round_relevance(hit.similarity);
        entry["location"] = chunk.source_meta ? *chunk.source_meta : Json(nullptr);
        entries.push_back(json::dumps(entry));

        if (seen_paths.insert(chunk.filepath).second) {
            result.file_refs.push_back(FileReference{.resource_id = resource_id,
                                                     .filepath = chunk.filepath,
                                                     .display_name = display_name,
                                                     .relevance_score = hit.similarity,
                                                     .source_meta = chunk.source_meta});
        }
        if (seen_resources.insert(resource_id).second) result.resource_ids.push_back(resource_id);
        if (entries.size() == MAX_SEARCH_RESULTS) break;
    }

    std::string output(1, '[');
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) output += ',';
        output += entries[i];
    }
    output += ']';
    result.output = std::move(output);

    std::string found_in;
    for (std::size_t i = 0; i < result.file_refs.size(); ++i) {
        if (i > 0) found_in += ", ";
        found_in += result.file_refs[i].display_name;
    }
    result.summary = "Searched: \"" + query + "\"";
    result.details = {{"Found in", found_in}, {std::to_string(result.file_refs.size()) + " results", ""}};
    return result;
}

ToolResult _handle_search_files(const Json& args, const ToolContext& ctx) {
    const std::string query = string_argument(args, "query");
    // Without folders the store would be searched across every brain.
    if (ctx.folder_ids.empty()) return search_hits_to_result(query, {});
    if (!ctx.embedder) throw Error("the embedding model is not installed, so files cannot be searched");
    const std::vector<float> embedding = ctx.embedder->embed(query, true);
    return search_hits_to_result(query, ctx.rag->search(embedding, ctx.folder_ids, SEARCH_LIMIT));
}

// --- read_file ---

namespace {

std::string resolve_real(const fs::path& path) { return fs::weakly_canonical(fs::absolute(path)).native(); }

bool exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// The folder's real path with one trailing separator.
std::string folder_prefix(const std::string& folder_real) {
    if (!folder_real.empty() && folder_real.back() == '/') return folder_real;
    return folder_real + "/";
}

bool lies_within(const std::string& resolved, const std::string& folder_real) {
    if (resolved == folder_real) return true;
    const std::string prefix = folder_prefix(folder_real);
    return resolved.compare(0, prefix.size(), prefix) == 0;
}

std::vector<std::string> split_components(const std::string& relative) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= relative.size()) {
        const std::size_t slash = relative.find('/', start);
        const std::size_t end = slash == std::string::npos ? relative.size() : slash;
        if (end > start) parts.push_back(relative.substr(start, end - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return parts;
}

bool ends_with(std::string_view name, std::string_view suffix) {
    return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

bool ignore_file_ignores(const std::string& ignore_path, const std::string& relative) {
    std::error_code ec;
    if (!fs::is_regular_file(ignore_path, ec)) return false;
    extraction::RegularFile file(ignore_path);
    return gitignore::IgnoreSpec::from_text(file.read_all()).ignores(std::string_view(relative));
}

// Whether the folder's scan would pass over the file at `relative` (below
// `folder_real`) by its skip lists or ".gitignore" rules.
bool scan_excludes(const std::string& folder_real, const std::string& relative) {
    const std::vector<std::string> parts = split_components(relative);
    if (parts.empty()) return false;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (FileScanner::SKIP_DIRS.count(parts[i]) || ends_with(parts[i], FileScanner::SKIP_DIR_SUFFIX)) return true;
    }
    const std::string& name = parts.back();
    if (FileScanner::SKIP_FILES.count(name)) return true;
    for (const std::string& suffix : FileScanner::SKIP_SUFFIXES) {
        if (ends_with(name, suffix)) return true;
    }
    const std::string ignore_name(FileScanner::IGNORE_FILE_NAME);
    std::string folder = folder_prefix(folder_real);
    std::string below = relative;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (ignore_file_ignores(folder + ignore_name, below)) return true;
        if (i + 1 == parts.size()) break;
        folder += parts[i] + "/";
        below = below.substr(parts[i].size() + 1);
    }
    return false;
}

// Where a path the model gave points. An absolute path stands as it is; a
// relative one is taken inside a listed folder, either as
// "<folder name>/<path>" (the file tree's form) or below the folder itself.
// The first candidate that exists wins.
std::string resolve_requested(const std::string& requested, const ToolContext& ctx) {
    if (fs::path(requested).is_absolute()) return resolve_real(requested);
    std::vector<fs::path> candidates;
    for (std::size_t i = 0; i < ctx.folder_paths.size() && i < ctx.folder_names.size(); ++i) {
        const std::string& name = ctx.folder_names[i];
        if (ctx.folder_paths[i].empty() || name.empty()) continue;
        if (requested == name) {
            candidates.emplace_back(ctx.folder_paths[i]);
        } else if (requested.size() > name.size() && requested.compare(0, name.size(), name) == 0 &&
                   requested[name.size()] == '/') {
            candidates.push_back(fs::path(ctx.folder_paths[i]) / requested.substr(name.size() + 1));
        }
    }
    for (const std::string& folder : ctx.folder_paths) {
        if (!folder.empty()) candidates.push_back(fs::path(folder) / requested);
    }
    if (candidates.empty()) return resolve_real(requested);
    for (const fs::path& candidate : candidates) {
        const std::string resolved = resolve_real(candidate);
        if (exists(resolved)) return resolved;
    }
    return resolve_real(candidates.front());
}

// Whether some listed folder holds the path and its scan would read it. An
// empty folder entry allows nothing.
bool read_allowed(const std::string& resolved, const ToolContext& ctx) {
    for (const std::string& folder : ctx.folder_paths) {
        if (folder.empty()) continue;
        const std::string folder_real = resolve_real(folder);
        if (!lies_within(resolved, folder_real)) continue;
        const std::string relative =
            resolved.size() > folder_real.size() ? resolved.substr(folder_prefix(folder_real).size()) : std::string();
        if (!scan_excludes(folder_real, relative)) return true;
    }
    return false;
}

ToolResult read_refusal(std::string message, const std::string& name) {
    return ToolResult{.output = std::move(message), .summary = "Read: " + name, .details = {{"File", name}}};
}

}  // namespace

ToolResult _handle_read_file(const Json& args, const ToolContext& ctx) {
    const std::string requested = string_argument(args, "path");
    std::string resolved;
    try {
        resolved = resolve_requested(requested, ctx);
    } catch (const std::exception& failure) {
        return read_refusal("could not read " + requested + ": " + failure.what(), file_name(requested));
    }
    const std::string name = file_name(resolved);

    // A refusal or a read failure goes back to the model as the call's
    // output, so one wrong guess of a path does not end the question.
    try {
        if (!read_allowed(resolved, ctx)) return read_refusal(OUTSIDE_FOLDERS_MESSAGE + resolved, name);
    } catch (const std::exception& failure) {
        return read_refusal("could not read " + resolved + ": " + failure.what(), name);
    }
    // One character past the limit tells whether the text goes on; nothing
    // beyond it is read or decoded.
    std::string text;
    try {
        text = extraction::extract_text_head(*ctx.scanner, resolved, MAX_READ_CHARS + 1);
    } catch (const std::exception& failure) {
        return read_refusal("could not read " + resolved + ": " + failure.what(), name);
    }
    if (text::length(text) > MAX_READ_CHARS) {
        text = text::slice(text, 0, MAX_READ_CHARS) + "\n\n" + TRUNCATION_NOTICE;
    }
    return ToolResult{.output = std::move(text),
                      .file_refs = {FileReference{.filepath = resolved, .display_name = name}},
                      .summary = "Read: " + name,
                      .details = {{"File", name}}};
}

}  // namespace quillora
