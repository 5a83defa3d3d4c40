-- Citations: a record cited in an answer is a use of its own kind, and a use
-- made while the record's files were missing or changed does not refresh its
-- age. The signal table is rebuilt for the new via value and file_state.
-- Labels given to the records sent into a provider session are kept.

DROP TRIGGER memory_real_use;
ALTER TABLE memory_usage_signals RENAME TO memory_usage_signals_before_citations;

CREATE TABLE memory_usage_signals (
  memory_id TEXT NOT NULL REFERENCES memories(id) ON DELETE CASCADE,
  run_id TEXT NOT NULL CONSTRAINT memory_usage_signals_run_id_check CHECK (run_id <> ''),
  via TEXT NOT NULL CONSTRAINT memory_usage_signals_via_check CHECK (via IN ('answer', 'search', 'cited')),
  role TEXT,
  revision INTEGER NOT NULL,
  at TIMESTAMP NOT NULL DEFAULT (now()),
  file_state TEXT NOT NULL DEFAULT ''
    CONSTRAINT memory_usage_signals_file_state_check CHECK (file_state IN ('', 'missing', 'changed', 'unverified')),
  CONSTRAINT memory_usage_signals_pkey PRIMARY KEY (memory_id, run_id, via)
);

INSERT INTO memory_usage_signals(memory_id, run_id, via, role, revision, at, file_state)
SELECT memory_id, run_id, via, role, revision, at, '' FROM memory_usage_signals_before_citations;

DROP TABLE memory_usage_signals_before_citations;

CREATE INDEX memory_usage_at ON memory_usage_signals(memory_id, at);
CREATE INDEX memory_usage_run ON memory_usage_signals(run_id);

-- Only a use made while the record's files were as recorded refreshes its age.
CREATE TRIGGER memory_real_use
AFTER INSERT ON memory_usage_signals
WHEN NEW.file_state = '' AND (SELECT applying FROM write_context) = 0
BEGIN
  UPDATE memories
  SET last_used_at = CASE WHEN last_used_at IS NULL OR last_used_at < NEW.at THEN NEW.at ELSE last_used_at END
  WHERE id = NEW.memory_id;
END;

-- A claim withdrawn in the same turn is not evidence: when a record is
-- superseded, its answer and citation signals from the run that produced the
-- superseding record go, and its age is recomputed from what remains.
CREATE TRIGGER memory_retired_turn_usage
AFTER UPDATE OF status, superseded_by ON memories
WHEN NEW.status = 'superseded' AND NEW.superseded_by IS NOT NULL
BEGIN
  DELETE FROM memory_usage_signals
  WHERE memory_id = NEW.id AND via IN ('answer', 'cited')
    AND run_id = (SELECT source_run_id FROM memories WHERE id = NEW.superseded_by);
  UPDATE memories
  SET last_used_at = (SELECT max(at) FROM memory_usage_signals WHERE memory_id = NEW.id AND file_state = '')
  WHERE id = NEW.id;
END;

ALTER TABLE memory_session_sent ADD COLUMN labels TEXT NOT NULL DEFAULT '{}';
