#pragma once

#include "services/database/database.h"
#include "support/temp_home.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quillora::testing {

// A fresh home folder holding a database at the default path, migrated with
// the program's own migration files: what the application controller has
// once start-up has built its database.
class TempDatabase {
public:
    TempDatabase();

    database::Database& db() { return *db_; }
    database::Connection& conn() { return db_->conn(); }
    std::filesystem::path path() const { return db_->db_path(); }
    const TempHome& home() const { return home_; }

    // Closes the connection and opens the same file again, as a restart of
    // the program would; no migration runs.
    void reopen();

    // The rows of one statement run as its own operation, for tests that
    // look at stored columns beside the repository under test.
    std::vector<database::Row> rows(const std::string& sql, const std::vector<database::Value>& parameters = {});
    // The first row; a statement that returns no row throws Error.
    database::Row row(const std::string& sql, const std::vector<database::Value>& parameters = {});
    // The first column of the first row.
    database::Value value(const std::string& sql, const std::vector<database::Value>& parameters = {});

private:
    TempHome home_;
    std::unique_ptr<database::Database> db_;
};

}  // namespace quillora::testing
