#include "services/database/user_settings_repository.h"

#include "services/database/row_mapping.h"

#include <optional>

namespace quillora::database {

namespace {

constexpr const char* SELECT_SETTINGS = "SELECT * FROM user_settings WHERE id = 1";
constexpr const char* UPDATE_SETTINGS =
    "UPDATE user_settings SET "
    "default_input_device = ?, "
    "default_output_device = ?, "
    "default_brain_id = ?, "
    "preferred_model = '', "
    "data_directory = ?, "
    "max_session_storage_days = ?, "
    "onboarding_complete = ?, "
    "feedback_opt_in = ? "
    "WHERE id = 1";

}  // namespace

UserSettingsRepository::UserSettingsRepository(Database& db) : db_(db), conn_(db.conn()) {}

UserSettings UserSettingsRepository::get() {
    return conn_.run([&](Operation& op) {
        const std::optional<Row> row = op.execute(SELECT_SETTINGS).fetch_one();
        if (!row) return UserSettings{};
        return row_to_settings(*row);
    });
}

UserSettings UserSettingsRepository::update(const UserSettings& settings) {
    conn_.run([&](Operation& op) {
        op.execute(UPDATE_SETTINGS,
                   {settings.default_input_device, settings.default_output_device, settings.default_brain_id,
                    settings.data_directory, settings.max_session_storage_days, settings.onboarding_complete,
                    settings.feedback_opt_in});
    });
    return settings;
}

}  // namespace quillora::database
