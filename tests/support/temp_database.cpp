#include "support/temp_database.h"

#include "core/error.h"

#include <utility>

namespace quillora::testing {

TempDatabase::TempDatabase() : db_(std::make_unique<database::Database>()) { db_->initialize_schema(); }

void TempDatabase::reopen() {
    const std::string path = db_->db_path();
    db_.reset();
    db_ = std::make_unique<database::Database>(path);
}

std::vector<database::Row> TempDatabase::rows(const std::string& sql, const std::vector<database::Value>& parameters) {
    return conn().run([&](database::Operation& op) { return op.execute(sql, parameters).fetch_all(); });
}

database::Row TempDatabase::row(const std::string& sql, const std::vector<database::Value>& parameters) {
    std::vector<database::Row> found = rows(sql, parameters);
    if (found.empty()) throw Error("the statement returned no row: " + sql);
    return std::move(found.front());
}

database::Value TempDatabase::value(const std::string& sql, const std::vector<database::Value>& parameters) {
    return row(sql, parameters)[0];
}

}  // namespace quillora::testing
