#include "support/temp_database.h"

namespace quillora::testing {

TempDatabase::TempDatabase() : db_(std::make_unique<database::Database>()) { db_->initialize_schema(); }

void TempDatabase::reopen() {
    const std::string path = db_->db_path();
    db_.reset();
    db_ = std::make_unique<database::Database>(path);
}

}  // namespace quillora::testing
