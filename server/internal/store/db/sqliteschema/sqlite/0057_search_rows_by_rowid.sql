-- The full-text rows of run texts and plan notes now carry their source
-- row's rowid, as the memories' rows do: the id column of a full-text table
-- is not indexed, so a trigger that deleted a row by id read the whole index
-- on every edit or removal of a run text or a plan note. Both tables are made
-- again, as the search terms migration defines them, and every row is written
-- under its source row's rowid; the id column stays for the readers that join
-- by it.

DROP TRIGGER run_texts_fts_insert;
DROP TRIGGER run_texts_fts_update;
DROP TRIGGER run_texts_fts_delete;

DROP TABLE run_texts_fts;
CREATE VIRTUAL TABLE run_texts_fts USING fts5(
  id UNINDEXED, body, stems, technical,
  tokenize = 'unicode61 remove_diacritics 0', prefix = '2 3 4 5');
INSERT INTO run_texts_fts(rowid, id, body, stems, technical)
SELECT rowid, run_id, fts_body(user_text || ' ' || assistant_text), fts_stems(user_text || ' ' || assistant_text),
       fts_technical(user_text || ' ' || assistant_text)
FROM run_texts;

CREATE TRIGGER run_texts_fts_insert AFTER INSERT ON run_texts
BEGIN
  INSERT INTO run_texts_fts(rowid, id, body, stems, technical)
  VALUES (NEW.rowid, NEW.run_id, fts_body(NEW.user_text || ' ' || NEW.assistant_text),
          fts_stems(NEW.user_text || ' ' || NEW.assistant_text), fts_technical(NEW.user_text || ' ' || NEW.assistant_text));
END;

CREATE TRIGGER run_texts_fts_update AFTER UPDATE OF run_id, user_text, assistant_text ON run_texts
BEGIN
  DELETE FROM run_texts_fts WHERE rowid = OLD.rowid;
  INSERT INTO run_texts_fts(rowid, id, body, stems, technical)
  VALUES (NEW.rowid, NEW.run_id, fts_body(NEW.user_text || ' ' || NEW.assistant_text),
          fts_stems(NEW.user_text || ' ' || NEW.assistant_text), fts_technical(NEW.user_text || ' ' || NEW.assistant_text));
END;

CREATE TRIGGER run_texts_fts_delete AFTER DELETE ON run_texts
BEGIN
  DELETE FROM run_texts_fts WHERE rowid = OLD.rowid;
END;

DROP TRIGGER plan_notes_fts_insert;
DROP TRIGGER plan_notes_fts_update;
DROP TRIGGER plan_notes_fts_delete;

DROP TABLE plan_notes_fts;
CREATE VIRTUAL TABLE plan_notes_fts USING fts5(
  id UNINDEXED, body, stems, technical,
  tokenize = 'unicode61 remove_diacritics 0', prefix = '2 3 4 5');
INSERT INTO plan_notes_fts(rowid, id, body, stems, technical)
SELECT rowid, id, fts_body(title || ' ' || summary), fts_stems(title || ' ' || summary),
       fts_technical(title || ' ' || summary)
FROM plan_notes;

CREATE TRIGGER plan_notes_fts_insert AFTER INSERT ON plan_notes
BEGIN
  INSERT INTO plan_notes_fts(rowid, id, body, stems, technical)
  VALUES (NEW.rowid, NEW.id, fts_body(NEW.title || ' ' || NEW.summary), fts_stems(NEW.title || ' ' || NEW.summary),
          fts_technical(NEW.title || ' ' || NEW.summary));
END;

CREATE TRIGGER plan_notes_fts_update AFTER UPDATE OF id, title, summary ON plan_notes
BEGIN
  DELETE FROM plan_notes_fts WHERE rowid = OLD.rowid;
  INSERT INTO plan_notes_fts(rowid, id, body, stems, technical)
  VALUES (NEW.rowid, NEW.id, fts_body(NEW.title || ' ' || NEW.summary), fts_stems(NEW.title || ' ' || NEW.summary),
          fts_technical(NEW.title || ' ' || NEW.summary));
END;

CREATE TRIGGER plan_notes_fts_delete AFTER DELETE ON plan_notes
BEGIN
  DELETE FROM plan_notes_fts WHERE rowid = OLD.rowid;
END;
