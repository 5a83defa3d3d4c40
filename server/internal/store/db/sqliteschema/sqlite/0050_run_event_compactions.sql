-- Bookkeeping of event compaction, and the indexes it reads with.

CREATE TABLE run_event_compactions (
  run_id TEXT NOT NULL PRIMARY KEY REFERENCES runs(id) ON DELETE CASCADE,
  before_rows INTEGER NOT NULL,
  after_rows INTEGER NOT NULL,
  deleted_event_ids TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(deleted_event_ids) AND json_type(deleted_event_ids) = 'array'),
  processed_at TIMESTAMP NOT NULL DEFAULT (now())
);

CREATE INDEX runs_event_compact_pending ON runs(id) WHERE ended_at IS NOT NULL;

CREATE INDEX events_message_owner ON events(thread_id, json_extract(envelope, '$.payload.message_id'), run_id)
WHERE type IN ('message.started', 'message.delta', 'message.snapshot', 'message.completed', 'tool.started');

-- A runner may replay unacknowledged frames after a restart: an event id that
-- compaction retired counts as already stored, and the row is skipped quietly.
CREATE TRIGGER events_compacted_duplicate
BEFORE INSERT ON events
WHEN NEW.run_id IS NOT NULL
  AND EXISTS (SELECT 1 FROM run_event_compactions c, json_each(c.deleted_event_ids) d
              WHERE c.run_id = NEW.run_id AND d.value = NEW.event_id)
BEGIN
  SELECT RAISE(IGNORE);
END;
