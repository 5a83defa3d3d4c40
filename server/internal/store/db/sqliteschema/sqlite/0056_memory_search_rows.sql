-- Direct lookups for the two per-record searches of a memory write.
-- The full-text row of a record now carries the record's rowid: the id column
-- of the full-text table is not indexed, so finding a record's row by id read
-- the whole index on every change of a text or its search keys. Every row is
-- written again under its record's rowid; VACUUM and the online backup keep
-- rowids.
-- The exact-repeat test of a new record looks records up by their normalized
-- text (text_key, kept by triggers) instead of normalizing every record of
-- the scope. A plain column rather than an index on the expression: checking
-- the database's integrity then needs none of the program's functions.

DROP TRIGGER memories_fts_insert;
DROP TRIGGER memories_fts_update;
DROP TRIGGER memories_fts_delete;

DELETE FROM memories_fts;
INSERT INTO memories_fts(rowid, id, body, stems, technical, search_keys)
SELECT rowid, id, fts_body(text), fts_stems(text), fts_technical(text),
       fts_body(search_keys) || ' ' || fts_stems(search_keys) || ' ' || fts_technical(search_keys)
FROM memories;

CREATE TRIGGER memories_fts_insert AFTER INSERT ON memories
BEGIN
  INSERT INTO memories_fts(rowid, id, body, stems, technical, search_keys)
  VALUES (NEW.rowid, NEW.id, fts_body(NEW.text), fts_stems(NEW.text), fts_technical(NEW.text),
          fts_body(NEW.search_keys) || ' ' || fts_stems(NEW.search_keys) || ' ' || fts_technical(NEW.search_keys));
END;

CREATE TRIGGER memories_fts_update AFTER UPDATE OF id, text, search_keys ON memories
BEGIN
  DELETE FROM memories_fts WHERE rowid = OLD.rowid;
  INSERT INTO memories_fts(rowid, id, body, stems, technical, search_keys)
  VALUES (NEW.rowid, NEW.id, fts_body(NEW.text), fts_stems(NEW.text), fts_technical(NEW.text),
          fts_body(NEW.search_keys) || ' ' || fts_stems(NEW.search_keys) || ' ' || fts_technical(NEW.search_keys));
END;

CREATE TRIGGER memories_fts_delete AFTER DELETE ON memories
BEGIN
  DELETE FROM memories_fts WHERE rowid = OLD.rowid;
END;

ALTER TABLE memories ADD COLUMN text_key TEXT;
UPDATE memories SET text_key = memory_normalize(text);
CREATE INDEX memories_text_key ON memories(text_key);

CREATE TRIGGER memory_text_key_insert AFTER INSERT ON memories
BEGIN
  UPDATE memories SET text_key = memory_normalize(NEW.text) WHERE rowid = NEW.rowid;
END;

CREATE TRIGGER memory_text_key_update AFTER UPDATE OF text ON memories
BEGIN
  UPDATE memories SET text_key = memory_normalize(NEW.text) WHERE rowid = NEW.rowid;
END;
