-- Indexes for thread history reads and open-run lookups.

CREATE INDEX IF NOT EXISTS events_thread_type_cursor ON events(thread_id, type, cursor);
CREATE INDEX IF NOT EXISTS events_thread_activity ON events(thread_id, occurred_at, cursor);
CREATE INDEX IF NOT EXISTS runs_thread_open ON runs(thread_id) WHERE ended_at IS NULL;
