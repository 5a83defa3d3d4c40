-- New search keys no longer make the full-text row of a record from its
-- text again: only the search_keys column of the row is written, and the
-- other columns are taken as stored. A change of the text or id still
-- writes the whole row; an update that leaves them and the keys as they
-- were writes nothing.

DROP TRIGGER memories_fts_update;

CREATE TRIGGER memories_fts_update AFTER UPDATE OF id, text ON memories
WHEN NEW.id IS NOT OLD.id OR NEW.text IS NOT OLD.text
BEGIN
  DELETE FROM memories_fts WHERE rowid = OLD.rowid;
  INSERT INTO memories_fts(rowid, id, body, stems, technical, search_keys)
  VALUES (NEW.rowid, NEW.id, fts_body(NEW.text), fts_stems(NEW.text), fts_technical(NEW.text),
          fts_body(NEW.search_keys) || ' ' || fts_stems(NEW.search_keys) || ' ' || fts_technical(NEW.search_keys));
END;

CREATE TRIGGER memories_fts_keys_update AFTER UPDATE OF search_keys ON memories
WHEN NEW.id IS OLD.id AND NEW.text IS OLD.text AND NEW.search_keys IS NOT OLD.search_keys
BEGIN
  UPDATE memories_fts
  SET search_keys = fts_body(NEW.search_keys) || ' ' || fts_stems(NEW.search_keys) || ' ' || fts_technical(NEW.search_keys)
  WHERE rowid = NEW.rowid;
END;
