#pragma once

#include "core/error.h"

#include <sqlite3.h>

#include <string>
#include <string_view>

// Small pieces for code that talks to the engine directly, beneath the
// operations: the vector functions and the in-memory vector index.
namespace quillora::database {

[[noreturn]] inline void engine_failure(sqlite3* db) { throw Error(sqlite3_errmsg(db)); }

// An identifier read from the schema, made safe to put into a statement.
inline std::string quote_identifier(std::string_view name) {
    std::string quoted = "\"";
    for (const char c : name) {
        quoted += c;
        if (c == '"') quoted += '"';
    }
    return quoted + "\"";
}

// Owns one prepared statement.
class Statement {
public:
    Statement(sqlite3* db, const std::string& sql) {
        if (sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &statement_, nullptr) != SQLITE_OK) {
            const std::string message = sqlite3_errmsg(db);
            sqlite3_finalize(statement_);
            throw Error(message);
        }
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    sqlite3_stmt* get() const { return statement_; }

private:
    sqlite3_stmt* statement_ = nullptr;
};

// Resets a statement on leaving the scope, so that it holds no read lock.
struct ResetOnExit {
    sqlite3_stmt* statement;
    ~ResetOnExit() {
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }
};

}  // namespace quillora::database
