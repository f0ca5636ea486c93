#pragma once

#include "core/error.h"
#include "services/database/database_error.h"
#include "services/database/value.h"
#include "services/database/vector_scan.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// The one engine connection of the process and the way every repository uses
// it. A repository operation is one call of `Connection::run`:
//
//     std::optional<Brain> get(const std::string& id) {
//         return conn.run([&](Operation& op) -> std::optional<Brain> {
//             auto row = op.execute("SELECT * FROM brains WHERE id = ?", {id}).fetch_one();
//             if (!row) return std::nullopt;
//             return row_to_brain(*row);
//         });
//     }
//
// `run` holds the connection's lock for the whole operation: every statement,
// the fetch of every row and the commit. The operation is one transaction;
// `run` commits when the body returns and rolls back when it throws, so a
// write of a failed operation never reaches a later operation's commit. The
// main thread, every question thread and the indexing thread may call `run`
// on the one connection at the same time; their operations take turns.
namespace quillora::database {

class VectorFunctions;

class Connection;

// The statements of one running operation. Each `execute` runs its statement
// to the end at once and keeps its rows, which `fetch_one` and `fetch_all`
// then hand out in order, so no statement stays open between calls.
class Operation {
public:
    // Binds `parameters` to the statement's "?" places in order; their number
    // must equal the number of places. One statement per call.
    Operation& execute(std::string_view sql, std::initializer_list<Value> parameters = {});
    Operation& execute(std::string_view sql, const std::vector<Value>& parameters);

    // The next row of the last statement, or none when no row is left.
    std::optional<Row> fetch_one();
    // Every row of the last statement not fetched yet.
    std::vector<Row> fetch_all();

    // A vector search of this moment, brought up to date with everything
    // this operation sees, to be run by `VectorScan::nearest` once the
    // operation has ended, on any thread, while other operations go on.
    // Throws DatabaseError as vector_top_k would: no such vector index, a
    // query of another width or with an element that is no finite float, a
    // k below 1.
    VectorScan vector_scan(const VectorQuery& query);

    std::int64_t last_insert_rowid() const;
    // Rows changed by the last INSERT, UPDATE or DELETE.
    std::int64_t changes() const;

    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

private:
    friend class Connection;
    explicit Operation(Connection& connection) : connection_(connection) {}

    Connection& connection_;
    std::vector<Row> rows_;
    std::size_t next_row_ = 0;
};

class Connection {
public:
    // Opens the engine on "file:" + `path` as a URI name, with "%", "?" and
    // "#" escaped so that they stay part of the path, and registers the
    // vector functions before any statement runs. Throws DatabaseError when
    // the file cannot be opened.
    explicit Connection(const std::string& path);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Keeps the file in write-ahead-log mode, with `synchronous` at NORMAL:
    // a commit appends to the log and waits for no disk, and every committed
    // operation outlives a crash of the program; a power loss may take the
    // last commits before the log reached the disk, never the file's
    // consistency. The log and its index file take the database file's mode
    // when the engine creates them, so this comes once that mode is final.
    void use_write_ahead_log();

    // Runs `body(Operation&)` as one operation and returns what it returns.
    // An operation may not start another one on the same thread (that would
    // wait on itself); doing so throws Error.
    template <class Body>
    std::invoke_result_t<Body&, Operation&> run(Body&& body);

    // The location text the engine was opened on.
    const std::string& uri() const { return uri_; }

private:
    friend class Operation;

    class Turn {
    public:
        explicit Turn(Connection& connection);
        ~Turn();

    private:
        Connection& connection_;
    };

    void begin();
    void commit();
    void rollback() noexcept;
    void run_statement(std::string_view sql, const Value* parameters, std::size_t count, std::vector<Row>& rows);
    sqlite3_stmt* prepared(std::string_view sql);
    [[noreturn]] void fail(int code, std::string_view sql) const;

    std::string uri_;
    sqlite3* handle_ = nullptr;
    std::unique_ptr<VectorFunctions> vectors_;
    // Prepared statements by their text; the repositories run a few fixed
    // texts over and over.
    std::unordered_map<std::string, sqlite3_stmt*> statements_;
    // Operations take turns in the order they asked, so a short write of the
    // main thread never waits behind more searches than were queued before it.
    std::mutex mutex_;
    std::condition_variable turn_changed_;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
    std::atomic<std::thread::id> owner_{};
};

template <class Body>
std::invoke_result_t<Body&, Operation&> Connection::run(Body&& body) {
    Turn turn(*this);
    Operation operation(*this);
    try {
        begin();
        if constexpr (std::is_void_v<std::invoke_result_t<Body&, Operation&>>) {
            body(operation);
            commit();
        } else {
            auto result = body(operation);
            commit();
            return result;
        }
    } catch (...) {
        rollback();
        throw;
    }
}

}  // namespace quillora::database
