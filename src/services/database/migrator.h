#pragma once

#include "services/database/connection.h"

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

// Brings the schema up to date with the numbered migration files that ship
// with the program (db/migrations/NNN_name.sql). Each applied file has a row
// in the ledger table _schema_migrations, which the migrator creates itself.
//
// A file's comments are taken out, then its text is cut at every ";" into
// statements, so a migration uses ";" only between statements (no triggers,
// no ";" inside a quoted text).
// Each file runs together with its ledger row or not at all: a file that
// fails leaves nothing behind and runs again from its start on the next
// start, while the files before it stay applied. A file therefore cannot
// hold BEGIN, COMMIT, SAVEPOINT or VACUUM.
namespace quillora::database {

class Migrator {
public:
    // Uses the shipped migration folder: the program's own folder of
    // migrations when it exists (the source tree in a development build, the
    // installed share folder otherwise), else db/migrations beside the
    // executable. Never the working directory.
    explicit Migrator(Connection& conn);

    // Uses `migrations_dir` as the migration folder.
    Migrator(Connection& conn, std::filesystem::path migrations_dir);

    // Records version 1 as applied on a database that already has the
    // brains table but no ledger row for it, then applies every ".sql" file
    // whose version has no ledger row, in ascending order of the file names.
    // Throws Error when the folder is missing, ValueError for a ".sql" name
    // that does not start with a decimal version and "_", and DatabaseError
    // for a failing statement; files applied before stay applied.
    void run();

    const std::filesystem::path& migrations_dir() const { return migrations_dir_; }

private:
    // Runs one statement, except an ALTER TABLE ... ADD COLUMN whose column
    // already exists, which is skipped.
    void execute_statement(Operation& op, const std::string& statement);
    bool has_column(Operation& op, const std::string& table, const std::string& column);
    // Creates the ledger when it is missing and returns the versions it holds.
    std::set<std::int64_t> read_ledger(Operation& op);
    // The ".sql" files of the folder in name order; throws when it is missing.
    std::vector<std::string> migration_file_names() const;
    void apply_file(Operation& op, const std::filesystem::path& file, std::int64_t version);

    Connection& conn_;
    std::filesystem::path migrations_dir_;
};

}  // namespace quillora::database
