-- Freshness: a record's age follows explicit, independently recorded use
-- rather than deliveries, and records bound to project files remember the
-- state of those files.

-- Earlier deliveries are not evidence of use.
UPDATE memories SET last_used_at = NULL WHERE last_used_at IS NOT NULL;

ALTER TABLE memories ADD COLUMN reviewed_at TIMESTAMP;
ALTER TABLE memories ADD COLUMN file_state TEXT NOT NULL DEFAULT ''
  CONSTRAINT memories_file_state_check CHECK (file_state IN ('', 'missing', 'changed', 'unverified'));
ALTER TABLE memories ADD COLUMN file_checked_at TIMESTAMP;
ALTER TABLE memories ADD COLUMN missing_checks INTEGER NOT NULL DEFAULT 0
  CONSTRAINT memories_missing_checks_check CHECK (missing_checks BETWEEN 0 AND 3);

CREATE TABLE memory_usage_signals (
  memory_id TEXT NOT NULL REFERENCES memories(id) ON DELETE CASCADE,
  run_id TEXT NOT NULL CONSTRAINT memory_usage_signals_run_id_check CHECK (run_id <> ''),
  via TEXT NOT NULL CONSTRAINT memory_usage_signals_via_check CHECK (via IN ('answer', 'search')),
  role TEXT,
  revision INTEGER NOT NULL,
  at TIMESTAMP NOT NULL DEFAULT (now()),
  CONSTRAINT memory_usage_signals_pkey PRIMARY KEY (memory_id, run_id, via)
);

CREATE INDEX memory_usage_at ON memory_usage_signals(memory_id, at);
CREATE INDEX memory_usage_run ON memory_usage_signals(run_id);

CREATE TRIGGER memory_real_use
AFTER INSERT ON memory_usage_signals
WHEN (SELECT applying FROM write_context) = 0
BEGIN
  UPDATE memories
  SET last_used_at = CASE WHEN last_used_at IS NULL OR last_used_at < NEW.at THEN NEW.at ELSE last_used_at END
  WHERE id = NEW.memory_id;
END;

CREATE TABLE memory_file_fingerprints (
  memory_id TEXT NOT NULL REFERENCES memories(id) ON DELETE CASCADE,
  project_id TEXT NOT NULL,
  path TEXT NOT NULL,
  revision INTEGER NOT NULL,
  -- '' (absent), 'scope' (a directory) or the file's SHA-256 in lower-case hex.
  digest TEXT NOT NULL CONSTRAINT memory_file_fingerprints_digest_check
    CHECK (digest IN ('', 'scope') OR (length(digest) = 64 AND digest NOT GLOB '*[^0-9a-f]*')),
  captured_at TIMESTAMP NOT NULL DEFAULT (now()),
  CONSTRAINT memory_file_fingerprints_pkey PRIMARY KEY (memory_id, project_id, path)
);
