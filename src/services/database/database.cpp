#include "services/database/database.h"

#include "core/paths.h"
#include "services/database/migrator.h"

#include <filesystem>

namespace quillora::database {

namespace fs = std::filesystem;

namespace {

constexpr const char* DATABASE_FILE_NAME = "quillora.db";

bool is_regular_file(const std::string& path) {
    std::error_code error;
    return !path.empty() && fs::is_regular_file(path, error);
}

}  // namespace

Database::Database(std::optional<std::string> db_path)
    : Database(db_path ? *db_path : get_default_db_path(), !db_path.has_value()) {}

Database::Database(const std::string& path, bool is_default) : Database(path, is_default, is_regular_file(path)) {}

// The file is restricted to its owner when the engine created it, and the
// default file always, together with a log left by a program that was
// killed. The engine gives the log files it creates the mode of the database
// file, so the log is switched on only after that.
Database::Database(const std::string& path, bool is_default, bool existed) : db_path_(path), conn_(db_path_) {
    if ((is_default || !existed) && is_regular_file(db_path_)) {
        paths::make_private_file(db_path_);
        for (const char* suffix : {"-wal", "-shm"}) {
            if (is_regular_file(db_path_ + suffix)) paths::make_private_file(db_path_ + suffix);
        }
    }
    conn_.use_write_ahead_log();
}

std::string Database::get_default_db_path() { return (paths::app_support_dir() / DATABASE_FILE_NAME).string(); }

void Database::initialize_schema() {
    Migrator migrator(conn_);
    migrator.run();
}

}  // namespace quillora::database
