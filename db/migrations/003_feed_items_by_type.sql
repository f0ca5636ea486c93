-- The history counts each listed session's questions from this index alone,
-- reading only the question entries instead of every stored feed row.
CREATE INDEX IF NOT EXISTS idx_chat_feed_items_session_type ON chat_feed_items (session_id, item_type);
