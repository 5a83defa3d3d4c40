-- Search keys and subjects: extra search words and a short subject key per
-- record, made in the background for records that lack them. The queue is
-- kept by record identity (memory_key_legacy) and per project
-- (memory_key_backfill). The memories full-text table gets a search_keys
-- column and is refilled from all records.

ALTER TABLE memories ADD COLUMN search_keys TEXT NOT NULL DEFAULT ''
  CONSTRAINT memories_search_keys_check CHECK (length(search_keys) <= 1451);
ALTER TABLE memories ADD COLUMN subject TEXT NOT NULL DEFAULT ''
  CONSTRAINT memories_subject_check CHECK (length(subject) <= 120);

CREATE INDEX memories_subject ON memories(scope, project_id, kind, subject, created_at, id)
  WHERE subject <> '' AND status IN ('auto', 'verified');

CREATE TABLE memory_key_backfill (
  project_id TEXT PRIMARY KEY REFERENCES projects(id) ON DELETE CASCADE,
  completed INTEGER NOT NULL DEFAULT 0,
  processed INTEGER NOT NULL DEFAULT 0
);

-- A deleted record leaves the queue through the cascade, and a new record
-- never inherits a place.
CREATE TABLE memory_key_legacy (
  memory_id TEXT PRIMARY KEY REFERENCES memories(id) ON DELETE CASCADE
);

INSERT INTO memory_key_legacy(memory_id) SELECT id FROM memories WHERE status IN ('auto', 'verified');
INSERT INTO memory_key_backfill(project_id) SELECT id FROM projects WHERE kind <> 'drafts';

DROP TRIGGER memories_fts_insert;
DROP TRIGGER memories_fts_update;
DROP TRIGGER memories_fts_delete;
DROP TABLE memories_fts;

CREATE VIRTUAL TABLE memories_fts USING fts5(
  id UNINDEXED, body, stems, technical, search_keys,
  tokenize = 'unicode61 remove_diacritics 0', prefix = '2 3 4 5');

INSERT INTO memories_fts(id, body, stems, technical, search_keys)
SELECT id, fts_body(text), fts_stems(text), fts_technical(text),
       fts_body(search_keys) || ' ' || fts_stems(search_keys) || ' ' || fts_technical(search_keys)
FROM memories;

CREATE TRIGGER memories_fts_insert AFTER INSERT ON memories
BEGIN
  INSERT INTO memories_fts(id, body, stems, technical, search_keys)
  VALUES (NEW.id, fts_body(NEW.text), fts_stems(NEW.text), fts_technical(NEW.text),
          fts_body(NEW.search_keys) || ' ' || fts_stems(NEW.search_keys) || ' ' || fts_technical(NEW.search_keys));
END;

CREATE TRIGGER memories_fts_update AFTER UPDATE OF id, text, search_keys ON memories
BEGIN
  DELETE FROM memories_fts WHERE id = OLD.id;
  INSERT INTO memories_fts(id, body, stems, technical, search_keys)
  VALUES (NEW.id, fts_body(NEW.text), fts_stems(NEW.text), fts_technical(NEW.text),
          fts_body(NEW.search_keys) || ' ' || fts_stems(NEW.search_keys) || ' ' || fts_technical(NEW.search_keys));
END;

CREATE TRIGGER memories_fts_delete AFTER DELETE ON memories
BEGIN
  DELETE FROM memories_fts WHERE id = OLD.id;
END;

-- Search keys and subjects are stored and shown like the text: no secrets.
CREATE TRIGGER memory_key_secret_insert
BEFORE INSERT ON memories
WHEN memory_has_secret(NEW.search_keys) = 1 OR memory_has_secret(NEW.subject) = 1
BEGIN
  SELECT RAISE(ABORT, 'memory_secret_detected');
END;

CREATE TRIGGER memory_key_secret_update
BEFORE UPDATE OF search_keys, subject ON memories
WHEN memory_has_secret(NEW.search_keys) = 1 OR memory_has_secret(NEW.subject) = 1
BEGIN
  SELECT RAISE(ABORT, 'memory_secret_detected');
END;

-- A live record without search keys waits for them; every project it
-- concerns (all of them for a global record) is marked as having work.
CREATE TRIGGER memory_key_queue_insert
AFTER INSERT ON memories
WHEN NEW.search_keys = '' AND NEW.status IN ('auto', 'verified')
BEGIN
  INSERT INTO memory_key_legacy(memory_id) VALUES (NEW.id) ON CONFLICT DO NOTHING;
  INSERT INTO memory_key_backfill(project_id)
  SELECT id FROM projects WHERE kind <> 'drafts' AND (NEW.project_id IS NULL OR id = NEW.project_id)
  ON CONFLICT (project_id) DO UPDATE SET completed = 0;
END;

CREATE TRIGGER memory_key_queue_update
AFTER UPDATE OF text, search_keys, status ON memories
BEGIN
  DELETE FROM memory_key_legacy WHERE memory_id = OLD.id;
  INSERT INTO memory_key_legacy(memory_id)
  SELECT NEW.id WHERE NEW.search_keys = '' AND NEW.status IN ('auto', 'verified')
  ON CONFLICT DO NOTHING;
  INSERT INTO memory_key_backfill(project_id)
  SELECT id FROM projects
  WHERE NEW.search_keys = '' AND NEW.status IN ('auto', 'verified')
    AND kind <> 'drafts' AND (NEW.project_id IS NULL OR id = NEW.project_id)
  ON CONFLICT (project_id) DO UPDATE SET completed = 0;
END;

-- The word table follows the text, search keys and subject together.
DROP TRIGGER memory_tokens_insert;
DROP TRIGGER memory_tokens_update;

CREATE TRIGGER memory_tokens_insert AFTER INSERT ON memories
BEGIN
  INSERT INTO memory_tokens(memory_id, token)
  SELECT NEW.id, w.value
  FROM json_each(fts_words(fts_tokens(NEW.text || ' ' || NEW.search_keys || ' ' || NEW.subject))) AS w
  WHERE w.value <> ''
  ON CONFLICT DO NOTHING;
END;

CREATE TRIGGER memory_tokens_update AFTER UPDATE OF text, search_keys, subject ON memories
WHEN NEW.text IS NOT OLD.text OR NEW.search_keys IS NOT OLD.search_keys OR NEW.subject IS NOT OLD.subject
BEGIN
  DELETE FROM memory_tokens WHERE memory_id = OLD.id;
  INSERT INTO memory_tokens(memory_id, token)
  SELECT NEW.id, w.value
  FROM json_each(fts_words(fts_tokens(NEW.text || ' ' || NEW.search_keys || ' ' || NEW.subject))) AS w
  WHERE w.value <> ''
  ON CONFLICT DO NOTHING;
END;

-- New keys change which records look related: the record is repaired and
-- its scope's links recomputed.
CREATE TRIGGER memory_keys_pending
AFTER UPDATE OF search_keys, subject ON memories
WHEN NEW.search_keys IS NOT OLD.search_keys OR NEW.subject IS NOT OLD.subject
BEGIN
  UPDATE memory_link_epoch SET version = version + 1;
  INSERT INTO memory_link_pending(memory_id) VALUES (NEW.id) ON CONFLICT DO NOTHING;
  INSERT INTO memory_link_changes(scope_key) VALUES (coalesce(NEW.project_id, '')) ON CONFLICT DO NOTHING;
END;
