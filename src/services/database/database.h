#pragma once

#include "services/database/connection.h"

#include <optional>
#include <string>

// The program's one local database: the file in the application-support
// folder, its one connection, and the schema brought up to date by the
// numbered migration files. The application controller makes exactly one at
// start-up and calls initialize_schema on it at once; every repository then
// works through `conn()`.
namespace quillora::database {

class Database {
public:
    // The number of 32-bit floats in every stored chunk embedding, which is
    // the width of the chunk table's vector column.
    static constexpr int EMBEDDING_DIMENSION = 768;

    // Opens the file at `db_path`, or at get_default_db_path() when none is
    // given. A given path is used unchanged, even an empty one, and no folder
    // is created for it. A file the database creates is readable by its
    // owner only, and so is the default file. Errors from creating the folder
    // or opening the file reach the caller.
    explicit Database(std::optional<std::string> db_path = std::nullopt);

    // "~/Library/Application Support/Quillora/quillora.db"; creates the folder (0700).
    static std::string get_default_db_path();

    // Runs the migrations (Migrator::run) on the connection.
    void initialize_schema();

    // The path of the database file in use.
    const std::string& db_path() const { return db_path_; }

    Connection& conn() { return conn_; }

private:
    Database(const std::string& path, bool is_default);
    Database(const std::string& path, bool is_default, bool existed);

    std::string db_path_;
    Connection conn_;
};

}  // namespace quillora::database
