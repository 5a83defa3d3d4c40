-- Incremental links: the link service repairs only what changed. A graph
-- epoch counts every change that can alter the graph, the pending set names
-- the records whose related lists need repair, every qualifying related pair
-- is kept with its weight, and a word table finds candidate pairs without
-- comparing every record with every other. The backfill that runs this file
-- fills the word table and the pending set from the existing records in
-- batches, recording its progress in memory_incremental_progress.

CREATE TABLE memory_incremental_progress (
  singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
  after_row INTEGER NOT NULL
);

INSERT INTO memory_incremental_progress(singleton, after_row) VALUES (1, 0);

CREATE TABLE memory_tokens (
  memory_id TEXT NOT NULL REFERENCES memories(id) ON DELETE CASCADE ON UPDATE CASCADE,
  token TEXT NOT NULL,
  PRIMARY KEY (memory_id, token)
) WITHOUT ROWID;

CREATE INDEX memory_tokens_token ON memory_tokens(token, memory_id);

CREATE TABLE memory_link_epoch (
  singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
  version INTEGER NOT NULL
);

INSERT INTO memory_link_epoch(singleton, version) VALUES (1, 0);

-- No foreign key: a deleted record's id stays until the records that listed
-- it among their related records are repaired.
CREATE TABLE memory_link_pending (
  memory_id TEXT NOT NULL PRIMARY KEY
);

-- No foreign keys: the incoming candidates of a deleted record tell which
-- records its deletion affects.
CREATE TABLE memory_related_candidates (
  from_memory TEXT NOT NULL,
  to_memory TEXT NOT NULL,
  weight REAL NOT NULL,
  PRIMARY KEY (from_memory, to_memory)
) WITHOUT ROWID;

CREATE INDEX memory_related_target ON memory_related_candidates(to_memory, from_memory);
-- A record's candidates strongest first, ties by target id.
CREATE INDEX memory_related_rank ON memory_related_candidates(from_memory, weight DESC, to_memory);

CREATE INDEX memories_superseded_by ON memories(superseded_by) WHERE superseded_by IS NOT NULL;

CREATE TRIGGER memory_tokens_insert AFTER INSERT ON memories
BEGIN
  INSERT INTO memory_tokens(memory_id, token)
  SELECT NEW.id, w.value FROM json_each(fts_words(fts_tokens(NEW.text))) AS w
  WHERE w.value <> ''
  ON CONFLICT DO NOTHING;
END;

CREATE TRIGGER memory_tokens_update AFTER UPDATE OF text ON memories
WHEN NEW.text IS NOT OLD.text
BEGIN
  DELETE FROM memory_tokens WHERE memory_id = OLD.id;
  INSERT INTO memory_tokens(memory_id, token)
  SELECT NEW.id, w.value FROM json_each(fts_words(fts_tokens(NEW.text))) AS w
  WHERE w.value <> ''
  ON CONFLICT DO NOTHING;
END;

-- Every change that can alter the graph raises the epoch and queues the
-- record for repair, bulk changes included.
CREATE TRIGGER memory_pending_insert AFTER INSERT ON memories
BEGIN
  UPDATE memory_link_epoch SET version = version + 1;
  INSERT INTO memory_link_pending(memory_id) VALUES (NEW.id) ON CONFLICT DO NOTHING;
END;

CREATE TRIGGER memory_pending_delete AFTER DELETE ON memories
BEGIN
  UPDATE memory_link_epoch SET version = version + 1;
  INSERT INTO memory_link_pending(memory_id) VALUES (OLD.id) ON CONFLICT DO NOTHING;
END;

CREATE TRIGGER memory_pending_update
AFTER UPDATE OF text, kind, status, scope, project_id, source_thread_id, source_run_id, superseded_by ON memories
WHEN NEW.text IS NOT OLD.text OR NEW.kind IS NOT OLD.kind OR NEW.status IS NOT OLD.status
  OR NEW.scope IS NOT OLD.scope OR NEW.project_id IS NOT OLD.project_id
  OR NEW.source_thread_id IS NOT OLD.source_thread_id OR NEW.source_run_id IS NOT OLD.source_run_id
  OR NEW.superseded_by IS NOT OLD.superseded_by
BEGIN
  UPDATE memory_link_epoch SET version = version + 1;
  INSERT INTO memory_link_pending(memory_id) VALUES (NEW.id) ON CONFLICT DO NOTHING;
END;
