#include "services/database/connection.h"

#include "services/database/vector_functions.h"

#include <sqlite3.h>

#include <cstring>

namespace quillora::database {

namespace {

// Statements of other texts (a filtered search has one per list length) are
// dropped once this many are kept.
constexpr std::size_t MAX_KEPT_STATEMENTS = 128;

// Another process holding the file's lock is waited for this long before a
// statement gives up with "database is locked".
constexpr int BUSY_TIMEOUT_MS = 5000;

// "file:" names are URIs: "%" starts an escape, "?" the query and "#" the
// fragment. Escaping those three keeps every other path character as it is.
std::string uri_for_path(const std::string& path) {
    std::string uri = "file:";
    // An absolute path goes after an empty authority, so that a path
    // starting with "//" is not taken for a host name.
    if (!path.empty() && path.front() == '/') uri += "//";
    for (const char c : path) {
        switch (c) {
            case '%':
                uri += "%25";
                break;
            case '?':
                uri += "%3F";
                break;
            case '#':
                uri += "%23";
                break;
            default:
                uri += c;
        }
    }
    return uri;
}

Value column_value(sqlite3_stmt* statement, int column) {
    switch (sqlite3_column_type(statement, column)) {
        case SQLITE_INTEGER:
            return Value(static_cast<std::int64_t>(sqlite3_column_int64(statement, column)));
        case SQLITE_FLOAT:
            return Value(sqlite3_column_double(statement, column));
        case SQLITE_TEXT: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
            return Value(std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column))));
        }
        case SQLITE_BLOB: {
            const auto* bytes = static_cast<const std::byte*>(sqlite3_column_blob(statement, column));
            const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
            return Value(Blob{std::vector<std::byte>(bytes, bytes + size)});
        }
        default:
            return Value();
    }
}

int bind_value(sqlite3_stmt* statement, int place, const Value& value) {
    switch (value.kind()) {
        case Value::Kind::Null:
            return sqlite3_bind_null(statement, place);
        case Value::Kind::Integer:
            return sqlite3_bind_int64(statement, place, value.as_integer());
        case Value::Kind::Real:
            return sqlite3_bind_double(statement, place, value.as_real());
        case Value::Kind::Text: {
            const std::string& text = value.as_text();
            return sqlite3_bind_text64(statement, place, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        }
        case Value::Kind::Blob: {
            const auto& bytes = value.as_blob().bytes;
            // A zero-length blob must still bind as a blob, not as NULL.
            if (bytes.empty()) return sqlite3_bind_zeroblob(statement, place, 0);
            return sqlite3_bind_blob64(statement, place, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
        }
    }
    return SQLITE_MISUSE;
}

// The part of `sql` that a statement's text may show in an error message.
std::string shown_statement(std::string_view sql) {
    constexpr std::size_t SHOWN = 200;
    std::string shown(sql.substr(0, SHOWN));
    if (sql.size() > SHOWN) shown += "...";
    return shown;
}

}  // namespace

// ---------------------------------------------------------------- Operation

Operation& Operation::execute(std::string_view sql, std::initializer_list<Value> parameters) {
    rows_.clear();
    next_row_ = 0;
    connection_.run_statement(sql, parameters.begin(), parameters.size(), rows_);
    return *this;
}

Operation& Operation::execute(std::string_view sql, const std::vector<Value>& parameters) {
    rows_.clear();
    next_row_ = 0;
    connection_.run_statement(sql, parameters.data(), parameters.size(), rows_);
    return *this;
}

std::optional<Row> Operation::fetch_one() {
    if (next_row_ >= rows_.size()) return std::nullopt;
    return std::move(rows_[next_row_++]);
}

std::vector<Row> Operation::fetch_all() {
    std::vector<Row> rest(std::make_move_iterator(rows_.begin() + static_cast<std::ptrdiff_t>(next_row_)),
                          std::make_move_iterator(rows_.end()));
    next_row_ = rows_.size();
    return rest;
}

VectorScan Operation::vector_scan(const VectorQuery& query) {
    try {
        return connection_.vectors_->scan(query);
    } catch (const Error& error) {
        throw DatabaseError(std::string("vector_top_k: ") + error.what(), SQLITE_ERROR);
    }
}

std::int64_t Operation::last_insert_rowid() const { return sqlite3_last_insert_rowid(connection_.handle_); }

std::int64_t Operation::changes() const { return sqlite3_changes64(connection_.handle_); }

// ---------------------------------------------------------------- Connection

Connection::Connection(const std::string& path) : uri_(uri_for_path(path)) {
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI;
    const int code = sqlite3_open_v2(uri_.c_str(), &handle_, flags, nullptr);
    if (code != SQLITE_OK) {
        const std::string message = handle_ != nullptr ? sqlite3_errmsg(handle_) : sqlite3_errstr(code);
        sqlite3_close_v2(handle_);
        handle_ = nullptr;
        throw DatabaseError("cannot open database " + path + ": " + message, code);
    }
    sqlite3_extended_result_codes(handle_, 1);
    sqlite3_busy_timeout(handle_, BUSY_TIMEOUT_MS);
    try {
        // Vector scans read the table in a turn of their own, and unused
        // groups of vectors are dropped in one.
        vectors_ = std::make_unique<VectorFunctions>(handle_, [this](const std::function<void()>& work) {
            if (owner_.load() == std::this_thread::get_id()) return work();
            const Turn turn(*this);
            work();
        });
    } catch (...) {
        sqlite3_close_v2(handle_);
        throw;
    }
}

void Connection::use_write_ahead_log() {
    const Turn turn(*this);
    // The mode is kept in the file, the sync level by this connection. An
    // engine that cannot keep a log beside the file (a temporary database)
    // answers with the mode it keeps instead; that one keeps its safer
    // default sync level, which NORMAL would weaken outside the log mode.
    std::vector<Row> answer;
    run_statement("PRAGMA journal_mode=WAL", nullptr, 0, answer);
    const bool logging = !answer.empty() && answer.front().size() == 1 &&
                         answer.front()[0].kind() == Value::Kind::Text && answer.front()[0].as_text() == "wal";
    if (!logging) return;
    answer.clear();
    run_statement("PRAGMA synchronous=NORMAL", nullptr, 0, answer);
}

Connection::~Connection() {
    for (auto& [text, statement] : statements_) sqlite3_finalize(statement);
    vectors_.reset();
    sqlite3_close_v2(handle_);
}

Connection::Turn::Turn(Connection& connection) : connection_(connection) {
    if (connection_.owner_.load() == std::this_thread::get_id()) {
        throw Error("a database operation cannot start inside another operation");
    }
    std::unique_lock lock(connection_.mutex_);
    const std::uint64_t ticket = connection_.next_ticket_++;
    connection_.turn_changed_.wait(lock, [&] { return connection_.serving_ == ticket; });
    connection_.owner_.store(std::this_thread::get_id());
}

Connection::Turn::~Turn() {
    {
        const std::lock_guard lock(connection_.mutex_);
        connection_.owner_.store(std::thread::id{});
        ++connection_.serving_;
    }
    connection_.turn_changed_.notify_all();
}

void Connection::begin() {
    std::vector<Row> none;
    run_statement("BEGIN", nullptr, 0, none);
}

void Connection::commit() {
    std::vector<Row> none;
    run_statement("COMMIT", nullptr, 0, none);
}

void Connection::rollback() noexcept {
    // Some failures (a full disk, an interrupted write) end the transaction
    // inside the engine already; there is nothing left to undo then.
    if (sqlite3_get_autocommit(handle_) != 0) return;
    sqlite3_exec(handle_, "ROLLBACK", nullptr, nullptr, nullptr);
}

sqlite3_stmt* Connection::prepared(std::string_view sql) {
    const std::string key(sql);
    if (const auto found = statements_.find(key); found != statements_.end()) return found->second;

    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    int code = sqlite3_prepare_v3(handle_, key.c_str(), static_cast<int>(key.size() + 1), SQLITE_PREPARE_PERSISTENT,
                                  &statement, &tail);
    if (code != SQLITE_OK) fail(code, sql);
    if (tail != nullptr && *tail != '\0') {
        // Only blanks or comments may follow the one statement.
        sqlite3_stmt* second = nullptr;
        code = sqlite3_prepare_v2(handle_, tail, -1, &second, nullptr);
        sqlite3_finalize(second);
        if (code != SQLITE_OK || second != nullptr) {
            sqlite3_finalize(statement);
            throw DatabaseError("only one statement can be executed at a time: " + shown_statement(sql), SQLITE_MISUSE);
        }
    }
    if (statement == nullptr) return nullptr;  // blanks and comments only: nothing to run
    if (statements_.size() >= MAX_KEPT_STATEMENTS) {
        for (auto& [text, kept] : statements_) sqlite3_finalize(kept);
        statements_.clear();
    }
    statements_.emplace(key, statement);
    return statement;
}

void Connection::run_statement(std::string_view sql, const Value* parameters, std::size_t count,
                               std::vector<Row>& rows) {
    sqlite3_stmt* statement = prepared(sql);
    if (statement == nullptr) {
        if (count != 0) throw DatabaseError("parameters given for an empty statement", SQLITE_RANGE);
        return;
    }
    // Leaves the statement reset and unbound whatever happens, so that it
    // holds no lock and no value of this operation once the call returns.
    struct Reset {
        sqlite3_stmt* statement;
        ~Reset() {
            sqlite3_reset(statement);
            sqlite3_clear_bindings(statement);
        }
    } reset{statement};

    const int places = sqlite3_bind_parameter_count(statement);
    if (static_cast<std::size_t>(places) != count) {
        throw DatabaseError("the statement has " + std::to_string(places) + " parameters, " + std::to_string(count) +
                                " were given: " + shown_statement(sql),
                            SQLITE_RANGE);
    }
    for (std::size_t i = 0; i < count; ++i) {
        const int code = bind_value(statement, static_cast<int>(i + 1), parameters[i]);
        if (code != SQLITE_OK) fail(code, sql);
    }

    const int columns = sqlite3_column_count(statement);
    for (;;) {
        const int code = sqlite3_step(statement);
        if (code == SQLITE_DONE) break;
        if (code != SQLITE_ROW) fail(code, sql);
        std::vector<Value> values;
        values.reserve(static_cast<std::size_t>(columns));
        for (int column = 0; column < columns; ++column) values.push_back(column_value(statement, column));
        rows.emplace_back(std::move(values));
    }
}

void Connection::fail(int code, std::string_view sql) const {
    const int extended = sqlite3_extended_errcode(handle_);
    throw DatabaseError(std::string(sqlite3_errmsg(handle_)) + " (in: " + shown_statement(sql) + ")",
                        extended != SQLITE_OK ? extended : code);
}

}  // namespace quillora::database
