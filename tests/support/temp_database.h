#pragma once

#include "services/database/database.h"
#include "support/temp_home.h"

#include <filesystem>
#include <memory>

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

private:
    TempHome home_;
    std::unique_ptr<database::Database> db_;
};

}  // namespace quillora::testing
