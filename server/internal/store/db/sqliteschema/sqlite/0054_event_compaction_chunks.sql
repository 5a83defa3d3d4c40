-- Compaction in chunks: one row per retired event, and per-run progress.

CREATE TABLE run_event_retirements (
  run_id TEXT NOT NULL REFERENCES runs(id) ON DELETE CASCADE,
  event_id TEXT NOT NULL PRIMARY KEY
);

CREATE INDEX run_event_retirements_run ON run_event_retirements(run_id);

-- Compaction compares this count, rather than counting the retired ids, to
-- prove nothing changed since it read the run.
CREATE TABLE run_event_compaction_progress (
  run_id TEXT NOT NULL PRIMARY KEY REFERENCES runs(id) ON DELETE CASCADE,
  retired_rows INTEGER NOT NULL
);

-- A retired event id counts as already stored: the replayed row is skipped quietly.
CREATE TRIGGER events_chunk_duplicate
BEFORE INSERT ON events
WHEN EXISTS (SELECT 1 FROM run_event_retirements r WHERE r.event_id = NEW.event_id)
BEGIN
  SELECT RAISE(IGNORE);
END;
