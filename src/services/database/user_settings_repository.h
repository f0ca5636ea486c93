#pragma once

#include "models/records.h"
#include "services/database/database.h"

namespace quillora::database {

// The single settings row (id 1) of `user_settings`. The schema creates the
// row; this repository never inserts or deletes it.
class UserSettingsRepository {
public:
    explicit UserSettingsRepository(Database& db);

    // The stored settings, or the defaults when the row is missing.
    UserSettings get();
    // Writes every field (callers read, change their own fields and write the
    // whole record back) and returns the record. Without the row it changes nothing.
    UserSettings update(const UserSettings& settings);

private:
    Database& db_;
    Connection& conn_;
};

}  // namespace quillora::database
