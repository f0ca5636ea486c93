-- A database that was adopted as version 1 without running 001 may lack the
-- settings row, and without it every settings update would change nothing.
INSERT OR IGNORE INTO user_settings (
    id, default_input_device, default_output_device, default_brain_id, preferred_model,
    data_directory, max_session_storage_days, onboarding_complete, feedback_opt_in
) VALUES (1, NULL, NULL, NULL, '', NULL, 30, 0, NULL);
