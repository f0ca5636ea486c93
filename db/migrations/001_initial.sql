-- The whole schema of the local database. Rows are read by column position,
-- so the column order of every table is fixed, and a later migration adds
-- columns only at the end of a table. References between tables are plain
-- identifier texts: no foreign key is enforced and nothing cascades.
-- Statements are separated by semicolons, and none may appear elsewhere.

CREATE TABLE IF NOT EXISTS brains (
    id TEXT PRIMARY KEY NOT NULL,
    name TEXT,
    description TEXT,
    default_model_config_json TEXT,
    template_type TEXT,
    system_prompt TEXT,
    created_at TEXT,
    updated_at TEXT
);

CREATE TABLE IF NOT EXISTS questions (
    id TEXT PRIMARY KEY NOT NULL,
    brain_id TEXT,
    text TEXT,
    position INTEGER,
    model_config_override_json TEXT,
    created_at TEXT,
    updated_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_questions_brain ON questions (brain_id, position);

CREATE TABLE IF NOT EXISTS resources (
    id TEXT PRIMARY KEY NOT NULL,
    resource_type TEXT,
    name TEXT,
    path TEXT,
    size_bytes INTEGER,
    file_count INTEGER,
    index_status TEXT,
    indexed_at TEXT,
    index_error TEXT,
    created_at TEXT
);

CREATE TABLE IF NOT EXISTS brain_resources (
    brain_id TEXT NOT NULL,
    resource_id TEXT NOT NULL,
    created_at TEXT,
    UNIQUE (brain_id, resource_id)
);
CREATE INDEX IF NOT EXISTS idx_brain_resources_resource ON brain_resources (resource_id);

-- The implicit rowid stays: vector search joins its hits to the chunks by it.
-- The vector column holds 768 little-endian float32 values (3072 bytes).
CREATE TABLE IF NOT EXISTS document_chunks (
    id TEXT PRIMARY KEY NOT NULL,
    resource_id TEXT,
    filepath TEXT,
    chunk_index INTEGER,
    start_char INTEGER,
    end_char INTEGER,
    text TEXT,
    embedding F32_BLOB(768)
        CONSTRAINT embedding_width CHECK (embedding IS NULL OR (typeof(embedding) = 'blob' AND length(embedding) = 3072)),
    source_meta TEXT,
    created_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_chunks_resource ON document_chunks (resource_id, chunk_index);
CREATE INDEX IF NOT EXISTS idx_chunks_embedding ON document_chunks (libsql_vector_idx(embedding));

CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY NOT NULL,
    name TEXT,
    audio_input_device TEXT,
    audio_output_device TEXT,
    is_live INTEGER,
    current_brain_id TEXT,
    created_at TEXT,
    ended_at TEXT,
    rating INTEGER
);
CREATE INDEX IF NOT EXISTS idx_sessions_brain ON sessions (current_brain_id, created_at);

CREATE TABLE IF NOT EXISTS transcript_entries (
    id TEXT PRIMARY KEY NOT NULL,
    session_id TEXT,
    speaker TEXT,
    text TEXT,
    confidence REAL,
    timestamp TEXT
);
CREATE INDEX IF NOT EXISTS idx_transcript_entries_session ON transcript_entries (session_id, timestamp);

CREATE TABLE IF NOT EXISTS interactions (
    id TEXT PRIMARY KEY NOT NULL,
    session_id TEXT,
    brain_id TEXT,
    question_id TEXT,
    query_type TEXT,
    query_text TEXT,
    transcript_snapshot_json TEXT,
    artifacts_used_json TEXT,
    system_prompt TEXT,
    tools_json TEXT,
    messages_json TEXT,
    created_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_interactions_session ON interactions (session_id, created_at);
CREATE INDEX IF NOT EXISTS idx_interactions_brain ON interactions (brain_id);

CREATE TABLE IF NOT EXISTS ai_responses (
    id TEXT PRIMARY KEY NOT NULL,
    interaction_id TEXT,
    text TEXT,
    file_references_json TEXT,
    model_used TEXT,
    tokens_input INTEGER,
    tokens_output INTEGER,
    latency_ms INTEGER,
    created_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_ai_responses_interaction ON ai_responses (interaction_id);

CREATE TABLE IF NOT EXISTS execution_steps (
    id TEXT PRIMARY KEY NOT NULL,
    interaction_id TEXT,
    step_type TEXT,
    status TEXT,
    details TEXT,
    started_at TEXT,
    completed_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_execution_steps_interaction ON execution_steps (interaction_id, started_at);

CREATE TABLE IF NOT EXISTS tool_calls (
    id TEXT PRIMARY KEY NOT NULL,
    interaction_id TEXT,
    call_id TEXT,
    tool_name TEXT,
    arguments_json TEXT,
    result TEXT,
    duration_ms INTEGER,
    created_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_tool_calls_interaction ON tool_calls (interaction_id, created_at);

CREATE TABLE IF NOT EXISTS chat_feed_items (
    id TEXT PRIMARY KEY NOT NULL,
    session_id TEXT,
    item_type TEXT,
    content TEXT,
    position INTEGER,
    thread_id TEXT,
    created_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_chat_feed_items_session ON chat_feed_items (session_id, position);

CREATE TABLE IF NOT EXISTS user_settings (
    id INTEGER PRIMARY KEY,
    default_input_device TEXT,
    default_output_device TEXT,
    default_brain_id TEXT,
    preferred_model TEXT,
    data_directory TEXT,
    max_session_storage_days INTEGER,
    onboarding_complete INTEGER,
    feedback_opt_in INTEGER
);

-- The one settings row, so that every settings update finds a row to change.
INSERT OR IGNORE INTO user_settings (
    id, default_input_device, default_output_device, default_brain_id, preferred_model,
    data_directory, max_session_storage_days, onboarding_complete, feedback_opt_in
) VALUES (1, NULL, NULL, NULL, '', NULL, 30, 0, NULL);
