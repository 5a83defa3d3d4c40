-- Run event lookups by type.

CREATE INDEX IF NOT EXISTS events_run_type ON events(run_id, type);
