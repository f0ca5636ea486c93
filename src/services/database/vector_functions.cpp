#include "services/database/vector_functions.h"

#include "core/error.h"
#include "core/failure_hook.h"
#include "services/database/engine_statement.h"
#include "services/database/vector_index.h"
#include "services/database/vector_math.h"

#include <sqlite3.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#ifndef SQLITE_ENABLE_PREUPDATE_HOOK
#error "the vector functions need SQLite's pre-update hook (SQLITE_ENABLE_PREUPDATE_HOOK)"
#endif

namespace quillora::database {

namespace {

// A dropped group frees many blocks of a fifth of a megabyte each, which the
// allocator keeps for later use by the process unless asked to hand them
// back: without that, the memory of folders no longer searched would stay
// with the program in the tray.
void hand_back_free_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

std::string lower_ascii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// Names of tables, columns and indexes, compared as the engine compares them.
bool same_name(const std::string& a, const char* b) { return sqlite3_stricmp(a.c_str(), b) == 0; }

// ------------------------------------------------ reading an index definition

struct Token {
    enum class Kind { Word, QuotedName, Text, Punctuation, Other };
    Kind kind;
    std::string text;  // names unquoted, texts without their quotes
};

std::vector<Token> tokenize(std::string_view sql) {
    std::vector<Token> tokens;
    std::size_t at = 0;
    const auto quoted = [&](char close, Token::Kind kind) {
        std::string text;
        ++at;
        while (at < sql.size()) {
            if (sql[at] == close) {
                if (close != ']' && at + 1 < sql.size() && sql[at + 1] == close) {
                    text += close;
                    at += 2;
                    continue;
                }
                ++at;
                tokens.push_back({kind, text});
                return;
            }
            text += sql[at++];
        }
        tokens.push_back({Token::Kind::Other, text});  // unterminated
    };
    while (at < sql.size()) {
        const char c = sql[at];
        const auto byte = static_cast<unsigned char>(c);
        if (std::isspace(byte)) {
            ++at;
        } else if (sql.substr(at, 2) == "--") {
            while (at < sql.size() && sql[at] != '\n') ++at;
        } else if (sql.substr(at, 2) == "/*") {
            const std::size_t end = sql.find("*/", at + 2);
            at = end == std::string_view::npos ? sql.size() : end + 2;
        } else if (c == '"') {
            quoted('"', Token::Kind::QuotedName);
        } else if (c == '`') {
            quoted('`', Token::Kind::QuotedName);
        } else if (c == '[') {
            quoted(']', Token::Kind::QuotedName);
        } else if (c == '\'') {
            quoted('\'', Token::Kind::Text);
        } else if (std::isalpha(byte) || c == '_' || byte >= 0x80) {
            const std::size_t start = at;
            while (at < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[at])) || sql[at] == '_' ||
                                       sql[at] == '$' || static_cast<unsigned char>(sql[at]) >= 0x80)) {
                ++at;
            }
            tokens.push_back({Token::Kind::Word, std::string(sql.substr(start, at - start))});
        } else if (c == '(' || c == ')' || c == ',' || c == '.' || c == ';') {
            tokens.push_back({Token::Kind::Punctuation, std::string(1, c)});
            ++at;
        } else {
            tokens.push_back({Token::Kind::Other, std::string(1, c)});
            ++at;
        }
    }
    return tokens;
}

// The indexed column when `sql` is
//   CREATE INDEX [IF NOT EXISTS] [schema.]name ON table (libsql_vector_idx(column [, 'option']...))
// and none for any other index.
std::optional<std::string> vector_index_column(std::string_view sql) {
    const std::vector<Token> tokens = tokenize(sql);
    std::size_t at = 0;
    const auto keyword = [&](const char* word) {
        if (at < tokens.size() && tokens[at].kind == Token::Kind::Word && same_name(tokens[at].text, word)) {
            ++at;
            return true;
        }
        return false;
    };
    const auto punctuation = [&](char c) {
        if (at < tokens.size() && tokens[at].kind == Token::Kind::Punctuation && tokens[at].text[0] == c) {
            ++at;
            return true;
        }
        return false;
    };
    const auto name = [&]() -> std::optional<std::string> {
        if (at < tokens.size() &&
            (tokens[at].kind == Token::Kind::Word || tokens[at].kind == Token::Kind::QuotedName)) {
            return tokens[at++].text;
        }
        return std::nullopt;
    };

    if (!keyword("CREATE") || !keyword("INDEX")) return std::nullopt;
    if (keyword("IF") && (!keyword("NOT") || !keyword("EXISTS"))) return std::nullopt;
    if (!name()) return std::nullopt;
    if (punctuation('.') && !name()) return std::nullopt;
    if (!keyword("ON") || !name() || !punctuation('(')) return std::nullopt;
    if (!keyword("libsql_vector_idx") || !punctuation('(')) return std::nullopt;
    const std::optional<std::string> column = name();
    if (!column) return std::nullopt;
    while (punctuation(',')) {
        if (at >= tokens.size() || tokens[at].kind != Token::Kind::Text) return std::nullopt;
        ++at;
    }
    if (!punctuation(')') || !punctuation(')')) return std::nullopt;
    punctuation(';');
    if (at != tokens.size()) return std::nullopt;
    return column;
}

// The width N of a column declared F32_BLOB(N) or FLOAT32(N).
std::optional<std::size_t> vector_column_width(std::string_view declared_type) {
    std::string type;
    for (const char c : declared_type) {
        if (!std::isspace(static_cast<unsigned char>(c)))
            type += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    for (const std::string_view prefix : {std::string_view("F32_BLOB("), std::string_view("FLOAT32(")}) {
        if (type.size() <= prefix.size() + 1 || type.compare(0, prefix.size(), prefix) != 0 || type.back() != ')') {
            continue;
        }
        const std::string digits = type.substr(prefix.size(), type.size() - prefix.size() - 1);
        if (digits.empty() || digits.size() > 6 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
        const std::size_t width = std::stoul(digits);
        if (width == 0 || width > vectors::MAX_DIMENSIONS) return std::nullopt;
        return width;
    }
    return std::nullopt;
}

// ------------------------------------------------ arguments of the functions

// A function argument as a vector: a float32 blob or the text form. None for NULL.
std::optional<std::vector<float>> vector_argument(sqlite3_value* value, std::string_view function) {
    switch (sqlite3_value_type(value)) {
        case SQLITE_NULL:
            return std::nullopt;
        case SQLITE_BLOB:
            return vectors::parse_blob(sqlite3_value_blob(value), static_cast<std::size_t>(sqlite3_value_bytes(value)));
        case SQLITE_TEXT: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
            return vectors::parse_text(std::string_view(text, static_cast<std::size_t>(sqlite3_value_bytes(value))));
        }
        default:
            throw ValueError(std::string(function) + ": a vector must be given as text or as a blob");
    }
}

void check_k(std::int64_t k) {
    if (k < 1) throw ValueError("k must be at least 1");
}

void check_query_width(const VectorIndex& index, std::size_t query_width, const std::string& index_name) {
    if (query_width != index.width()) {
        throw ValueError("the query vector has " + std::to_string(query_width) + " elements, index '" + index_name +
                         "' holds vectors of " + std::to_string(index.width()));
    }
}

std::vector<std::int64_t> ids_of(const std::vector<vectors::Neighbour>& nearest) {
    std::vector<std::int64_t> ids;
    ids.reserve(nearest.size());
    for (const vectors::Neighbour& neighbour : nearest) ids.push_back(neighbour.id);
    return ids;
}

void result_error(sqlite3_context* context, std::string_view function, const std::exception& error) {
    const std::string message = std::string(function) + ": " + error.what();
    sqlite3_result_error(context, message.c_str(), static_cast<int>(message.size()));
}

// A blob is checked and handed back as it is: the repositories store every
// vector that way, so it is worth not copying.
void vector32_function(sqlite3_context* context, int, sqlite3_value** argv) {
    try {
        if (sqlite3_value_type(argv[0]) == SQLITE_BLOB) {
            vectors::check_finite_blob(sqlite3_value_blob(argv[0]),
                                       static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
            return sqlite3_result_value(context, argv[0]);
        }
        const auto vector = vector_argument(argv[0], "vector32");
        if (!vector) return sqlite3_result_null(context);
        const Blob blob = vectors::to_blob(*vector);
        sqlite3_result_blob64(context, blob.bytes.data(), blob.bytes.size(), SQLITE_TRANSIENT);
    } catch (const std::exception& error) {
        result_error(context, "vector32", error);
    }
}

void vector_distance_cos_function(sqlite3_context* context, int, sqlite3_value** argv) {
    try {
        const auto a = vector_argument(argv[0], "vector_distance_cos");
        const auto b = vector_argument(argv[1], "vector_distance_cos");
        if (!a || !b) return sqlite3_result_null(context);
        if (a->size() != b->size()) {
            throw ValueError("vectors of different widths (" + std::to_string(a->size()) + " and " +
                             std::to_string(b->size()) + ")");
        }
        const std::size_t width = a->size();
        const auto distance = vectors::cosine_distance(vectors::dot(a->data(), b->data(), width),
                                                       vectors::dot(a->data(), a->data(), width),
                                                       vectors::dot(b->data(), b->data(), width));
        if (!distance) return sqlite3_result_null(context);
        sqlite3_result_double(context, *distance);
    } catch (const std::exception& error) {
        result_error(context, "vector_distance_cos", error);
    }
}

// The value of the index expression is not used by the search: the index only
// marks the column. It refuses what cannot be a vector, so that a value
// stored without vector32 is refused when the row is written.
void libsql_vector_idx_function(sqlite3_context* context, int argc, sqlite3_value** argv) {
    if (argc < 1) return sqlite3_result_error(context, "libsql_vector_idx: the vector column is missing", -1);
    const int type = sqlite3_value_type(argv[0]);
    const int bytes = sqlite3_value_bytes(argv[0]);
    if (type != SQLITE_NULL && (type != SQLITE_BLOB || bytes == 0 || bytes % static_cast<int>(sizeof(float)) != 0)) {
        return sqlite3_result_error(context, "libsql_vector_idx: the indexed column must hold float32 vectors", -1);
    }
    sqlite3_result_null(context);
}

}  // namespace

// ------------------------------------------------ vector_top_k

namespace {

enum TopKColumn { COLUMN_ID = 0, COLUMN_INDEX_NAME = 1, COLUMN_QUERY = 2, COLUMN_K = 3 };
constexpr int ALL_ARGUMENTS = 0b111;

struct TopKTable {
    sqlite3_vtab base;  // first, as the engine expects
    VectorFunctions* functions;
};

struct TopKCursor {
    sqlite3_vtab_cursor base;  // first, as the engine expects
    std::vector<std::int64_t> ids;
    std::size_t at = 0;
};

int set_table_error(sqlite3_vtab* table, const std::string& message) {
    sqlite3_free(table->zErrMsg);
    table->zErrMsg = sqlite3_mprintf("vector_top_k: %s", message.c_str());
    return SQLITE_ERROR;
}

int top_k_connect(sqlite3* db, void* functions, int, const char* const*, sqlite3_vtab** result, char**) {
    const int code = sqlite3_declare_vtab(db, "CREATE TABLE x(id INTEGER, index_name HIDDEN, query HIDDEN, k HIDDEN)");
    if (code != SQLITE_OK) return code;
    auto table = std::make_unique<TopKTable>();
    table->functions = static_cast<VectorFunctions*>(functions);
    *result = &table.release()->base;
    return SQLITE_OK;
}

int top_k_disconnect(sqlite3_vtab* table) {
    sqlite3_free(table->zErrMsg);
    delete reinterpret_cast<TopKTable*>(table);
    return SQLITE_OK;
}

// The three arguments arrive as equality constraints on the hidden columns.
int top_k_best_index(sqlite3_vtab*, sqlite3_index_info* info) {
    int constraint_of[3] = {-1, -1, -1};
    for (int i = 0; i < info->nConstraint; ++i) {
        const auto& constraint = info->aConstraint[i];
        if (constraint.iColumn < COLUMN_INDEX_NAME || constraint.iColumn > COLUMN_K) continue;
        if (constraint.op != SQLITE_INDEX_CONSTRAINT_EQ) continue;
        if (!constraint.usable) return SQLITE_CONSTRAINT;
        constraint_of[constraint.iColumn - COLUMN_INDEX_NAME] = i;
    }
    int next_argument = 1;
    info->idxNum = 0;
    for (int argument = 0; argument < 3; ++argument) {
        if (constraint_of[argument] < 0) continue;
        info->aConstraintUsage[constraint_of[argument]].argvIndex = next_argument++;
        info->aConstraintUsage[constraint_of[argument]].omit = 1;
        info->idxNum |= 1 << argument;
    }
    info->estimatedCost = 1000.0;
    info->estimatedRows = 10;
    return SQLITE_OK;
}

int top_k_open(sqlite3_vtab*, sqlite3_vtab_cursor** result) {
    auto cursor = std::make_unique<TopKCursor>();
    *result = &cursor.release()->base;
    return SQLITE_OK;
}

int top_k_close(sqlite3_vtab_cursor* cursor) {
    delete reinterpret_cast<TopKCursor*>(cursor);
    return SQLITE_OK;
}

int top_k_filter(sqlite3_vtab_cursor* base, int arguments, const char*, int, sqlite3_value** argv) {
    auto* cursor = reinterpret_cast<TopKCursor*>(base);
    auto* table = reinterpret_cast<TopKTable*>(base->pVtab);
    cursor->ids.clear();
    cursor->at = 0;
    try {
        if (arguments != ALL_ARGUMENTS) {
            throw ValueError("it takes three arguments: the index name, the query vector and k");
        }
        if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) throw ValueError("the index name must be a text");
        const std::string index_name(reinterpret_cast<const char*>(sqlite3_value_text(argv[0])),
                                     static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
        auto query = vector_argument(argv[1], "vector_top_k");
        if (!query) throw ValueError("the query vector is NULL");
        if (sqlite3_value_numeric_type(argv[2]) != SQLITE_INTEGER) throw ValueError("k must be an integer");
        const sqlite3_int64 k = sqlite3_value_int64(argv[2]);
        check_k(k);

        cursor->ids = ids_of(table->functions->top_k(index_name, std::move(*query), static_cast<std::size_t>(k)));
        return SQLITE_OK;
    } catch (const std::bad_alloc&) {
        return SQLITE_NOMEM;
    } catch (const std::exception& error) {
        return set_table_error(base->pVtab, error.what());
    }
}

int top_k_next(sqlite3_vtab_cursor* base) {
    ++reinterpret_cast<TopKCursor*>(base)->at;
    return SQLITE_OK;
}

int top_k_eof(sqlite3_vtab_cursor* base) {
    const auto* cursor = reinterpret_cast<TopKCursor*>(base);
    return cursor->at >= cursor->ids.size() ? 1 : 0;
}

int top_k_column(sqlite3_vtab_cursor* base, sqlite3_context* context, int column) {
    const auto* cursor = reinterpret_cast<TopKCursor*>(base);
    if (column == COLUMN_ID)
        sqlite3_result_int64(context, cursor->ids[cursor->at]);
    else
        sqlite3_result_null(context);
    return SQLITE_OK;
}

int top_k_rowid(sqlite3_vtab_cursor* base, sqlite3_int64* rowid) {
    *rowid = static_cast<sqlite3_int64>(reinterpret_cast<TopKCursor*>(base)->at + 1);
    return SQLITE_OK;
}

// Eponymous only: usable as vector_top_k(...) at once, never created by a statement.
sqlite3_module top_k_module() {
    sqlite3_module module{};
    module.iVersion = 0;
    module.xCreate = nullptr;
    module.xConnect = top_k_connect;
    module.xBestIndex = top_k_best_index;
    module.xDisconnect = top_k_disconnect;
    module.xDestroy = top_k_disconnect;
    module.xOpen = top_k_open;
    module.xClose = top_k_close;
    module.xFilter = top_k_filter;
    module.xNext = top_k_next;
    module.xEof = top_k_eof;
    module.xColumn = top_k_column;
    module.xRowid = top_k_rowid;
    return module;
}

const sqlite3_module TOP_K_MODULE = top_k_module();

// ------------------------------------------------ hooks

void on_pre_update(void* functions, sqlite3* db, int operation, const char* schema, const char* table,
                   sqlite3_int64 old_rowid, sqlite3_int64 new_rowid) {
    auto* self = static_cast<VectorFunctions*>(functions);
    if (operation != SQLITE_INSERT) self->note_row_change(db, schema, table, old_rowid, true);
    if (operation != SQLITE_DELETE) self->note_row_change(db, schema, table, new_rowid, false);
}

int on_commit(void* functions) {
    static_cast<VectorFunctions*>(functions)->note_transaction_end(true);
    return 0;
}

void on_rollback(void* functions) { static_cast<VectorFunctions*>(functions)->note_transaction_end(false); }

void register_function(sqlite3* db, const char* name, int arguments,
                       void (*function)(sqlite3_context*, int, sqlite3_value**)) {
    const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
    if (sqlite3_create_function_v2(db, name, arguments, flags, nullptr, function, nullptr, nullptr, nullptr) !=
        SQLITE_OK) {
        engine_failure(db);
    }
}

}  // namespace

// ------------------------------------------------ VectorFunctions

VectorFunctions::VectorFunctions(sqlite3* db, TurnTaker take_turn, std::chrono::milliseconds release_after)
    : db_(db), take_turn_(std::move(take_turn)), release_after_(release_after) {
    register_function(db, "vector32", 1, vector32_function);
    register_function(db, "vector_distance_cos", 2, vector_distance_cos_function);
    register_function(db, "libsql_vector_idx", -1, libsql_vector_idx_function);
    if (sqlite3_create_module_v2(db, "vector_top_k", &TOP_K_MODULE, this, nullptr) != SQLITE_OK) {
        engine_failure(db);
    }
    sqlite3_preupdate_hook(db, on_pre_update, this);
    sqlite3_commit_hook(db, on_commit, this);
    sqlite3_rollback_hook(db, on_rollback, this);
}

VectorFunctions::~VectorFunctions() {
    {
        const std::lock_guard lock(release_mutex_);
        stopping_ = true;
    }
    release_changed_.notify_all();
    if (releaser_.joinable()) releaser_.join();
    for (auto& [name, index] : indexes_) index->disconnect();
    sqlite3_preupdate_hook(db_, nullptr, nullptr);
    sqlite3_commit_hook(db_, nullptr, nullptr);
    sqlite3_rollback_hook(db_, nullptr, nullptr);
    indexes_.clear();
    sqlite3_finalize(schema_version_);
    sqlite3_finalize(data_version_);
}

void VectorFunctions::note_row_change(sqlite3* db, const char* schema, const char* table, std::int64_t rowid,
                                      bool old_row) {
    if (indexes_.empty() || std::string_view(schema) != "main") return;
    for (auto& [name, index] : indexes_) {
        if (same_name(index->table(), table)) index->note_change(db, rowid, old_row);
    }
}

void VectorFunctions::note_transaction_end(bool committed) {
    for (auto& [name, index] : indexes_) index->note_transaction_end(committed);
}

std::int64_t VectorFunctions::pragma_value(sqlite3_stmt* statement) {
    ResetOnExit reset{statement};
    if (sqlite3_step(statement) != SQLITE_ROW) engine_failure(db_);
    return sqlite3_column_int64(statement, 0);
}

void VectorFunctions::forget_indexes_if_file_changed() {
    const auto prepare = [this](sqlite3_stmt*& statement, const char* sql) {
        if (statement == nullptr &&
            sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK) {
            engine_failure(db_);
        }
    };
    prepare(schema_version_, "PRAGMA main.schema_version");
    prepare(data_version_, "PRAGMA main.data_version");
    const std::int64_t schema_version = pragma_value(schema_version_);
    const std::int64_t data_version = pragma_value(data_version_);
    if (schema_version != seen_schema_version_ || data_version != seen_data_version_) {
        indexes_.clear();
        seen_schema_version_ = schema_version;
        seen_data_version_ = data_version;
    }
    std::erase_if(indexes_, [](const auto& entry) { return entry.second->discarded(); });
}

VectorIndex& VectorFunctions::index(const std::string& name, const std::optional<std::string>& group_column) {
    forget_indexes_if_file_changed();
    const std::string key = lower_ascii(name);
    if (const auto found = indexes_.find(key); found != indexes_.end()) {
        const std::optional<std::string>& kept = found->second->group_column();
        if (!group_column || (kept && same_name(*kept, group_column->c_str()))) {
            found->second->refresh();
            return *found->second;
        }
        // An index without the group column asked for is loaded again with it.
        indexes_.erase(found);
    }

    std::string table;
    std::optional<std::string> column;
    {
        Statement definition(db_,
                             "SELECT tbl_name, sql FROM main.sqlite_master WHERE type = 'index' AND name = ?1 "
                             "COLLATE NOCASE");
        sqlite3_bind_text(definition.get(), 1, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
        const int code = sqlite3_step(definition.get());
        if (code == SQLITE_ROW && sqlite3_column_type(definition.get(), 1) == SQLITE_TEXT) {
            table = reinterpret_cast<const char*>(sqlite3_column_text(definition.get(), 0));
            column = vector_index_column(reinterpret_cast<const char*>(sqlite3_column_text(definition.get(), 1)));
        } else if (code != SQLITE_ROW && code != SQLITE_DONE) {
            engine_failure(db_);
        }
    }
    if (!column) throw Error("no vector index named '" + name + "'");

    std::optional<std::size_t> width;
    std::string declared_column;
    int column_number = -1;
    bool generated_columns = false;
    std::optional<std::string> declared_group_column;
    {
        Statement columns(db_, "SELECT cid, name, type, hidden FROM pragma_table_xinfo(?1, 'main')");
        sqlite3_bind_text(columns.get(), 1, table.c_str(), static_cast<int>(table.size()), SQLITE_TRANSIENT);
        int code;
        while ((code = sqlite3_step(columns.get())) == SQLITE_ROW) {
            const auto* column_name = reinterpret_cast<const char*>(sqlite3_column_text(columns.get(), 1));
            const auto* type = reinterpret_cast<const char*>(sqlite3_column_text(columns.get(), 2));
            if (sqlite3_column_int(columns.get(), 3) != 0) generated_columns = true;
            if (column_name == nullptr) continue;
            if (same_name(*column, column_name)) {
                declared_column = column_name;
                column_number = sqlite3_column_int(columns.get(), 0);
                if (type != nullptr) width = vector_column_width(type);
            }
            if (group_column && same_name(*group_column, column_name)) declared_group_column = column_name;
        }
        if (code != SQLITE_DONE) engine_failure(db_);
    }
    if (declared_column.empty()) throw Error("index '" + name + "' names a column its table does not have");
    if (!width) throw Error("the column of index '" + name + "' is not declared F32_BLOB(<width>)");
    if (group_column && !declared_group_column) {
        throw Error("the table of index '" + name + "' has no column '" + *group_column + "'");
    }

    // The pre-update hook numbers a row's stored values, which generated
    // columns leave out: in such a table no old value is read (a scan whose
    // row changed since it was made then searches again).
    if (generated_columns) column_number = -1;
    auto index =
        std::make_unique<VectorIndex>(db_, *this, table, declared_column, column_number, *width, declared_group_column);
    return *indexes_.emplace(key, std::move(index)).first->second;
}

VectorScan VectorFunctions::scan(const VectorQuery& query) {
    check_k(query.k);
    // The query reaches the scan as floats, not through vector32, so it is
    // held to what vector32 accepts.
    vectors::check_finite(query.vector.data(), query.vector.size(), "the query vector");
    if (query.kept_groups && !query.group_column) throw ValueError("kept groups need a group column");
    VectorIndex& index = this->index(query.index_name, query.group_column);
    check_query_width(index, query.vector.size(), query.index_name);
    return scan_index(index, query.vector, static_cast<std::size_t>(query.k),
                      query.kept_groups ? &*query.kept_groups : nullptr);
}

std::vector<vectors::Neighbour> VectorFunctions::top_k(const std::string& index_name, std::vector<float> query,
                                                       std::size_t k) {
    VectorIndex& index = this->index(index_name);
    check_query_width(index, query.size(), index_name);
    return scan_index(index, std::move(query), k, nullptr).nearest();
}

VectorScan VectorFunctions::scan_index(VectorIndex& index, std::vector<float> query, std::size_t k,
                                       const std::vector<std::string>* kept_groups) {
    VectorScan scan = index.scan(std::move(query), k, kept_groups);
    schedule_release();
    return scan;
}

// ------------------------------------------------ reading and releasing

namespace {

// A read transaction around a scan's reads of the table, when the turn was
// taken outside any operation: one lock of the file for all of them.
class ReadTransaction {
public:
    explicit ReadTransaction(sqlite3* db) : db_(db), opened_(sqlite3_get_autocommit(db) != 0) {
        if (opened_ && sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) engine_failure(db_);
    }
    ~ReadTransaction() {
        if (opened_ && sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    }
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;

private:
    sqlite3* db_;
    bool opened_;
};

}  // namespace

void VectorFunctions::reading(const std::function<void()>& work) {
    const auto read = [&] {
        const ReadTransaction transaction(db_);
        work();
    };
    if (take_turn_) {
        take_turn_(read);
    } else {
        read();
    }
}

void VectorFunctions::release_unused() {
    const Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> least_recent;
    for (auto& [name, index] : indexes_) {
        const auto needed = index->release_unused(now - release_after_);
        if (needed && (!least_recent || *needed < *least_recent)) least_recent = needed;
    }
    const std::lock_guard lock(release_mutex_);
    release_due_.reset();
    if (least_recent) release_due_ = *least_recent + release_after_;
}

std::size_t VectorFunctions::loaded_rows() const {
    std::size_t rows = 0;
    for (const auto& [name, index] : indexes_) rows += index->loaded_rows();
    return rows;
}

std::size_t VectorFunctions::resident_bytes() const {
    std::size_t bytes = 0;
    for (const auto& [name, index] : indexes_) bytes += index->resident_bytes();
    return bytes;
}

// A scan has just needed some groups: a release is due at the latest
// release_after from now. The thread starts with the first scan.
void VectorFunctions::schedule_release() {
    if (!take_turn_) return;
    const std::lock_guard lock(release_mutex_);
    if (!release_due_) {
        release_due_ = Clock::now() + release_after_;
        release_changed_.notify_all();
    }
    if (!releaser_.joinable()) {
        releaser_ = std::thread([this] { run_guarded([this] { release_while_open(); }); });
    }
}

// Sleeps until a release is due and then drops, within a turn, what has not
// been needed since; a group needed in the meantime is kept, and the next
// release is due when the least recently needed group left may be.
void VectorFunctions::release_while_open() {
    std::unique_lock lock(release_mutex_);
    while (!stopping_) {
        if (!release_due_) {
            release_changed_.wait(lock);
            continue;
        }
        if (Clock::now() < *release_due_) {
            release_changed_.wait_until(lock, *release_due_);
            continue;
        }
        lock.unlock();
        bool released = false;
        take_turn_([this, &released] {
            bool stopping = false;
            {
                const std::lock_guard check(release_mutex_);
                stopping = stopping_;
            }
            if (stopping) return;
            const std::size_t before = loaded_rows();
            release_unused();
            released = loaded_rows() < before;
        });
        if (released) hand_back_free_memory();
        lock.lock();
    }
}

}  // namespace quillora::database
