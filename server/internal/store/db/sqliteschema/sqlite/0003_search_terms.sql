-- Search terms: the full-text tables of memories, chat turns and plan notes
-- get the prepared columns body, stems and technical, and every stored tokens
-- column is recomputed. The tables start empty here; the reindex that runs
-- this file refills them in batches, recording its progress in
-- search_reindex_progress in the same transaction as each batch.

CREATE TABLE search_reindex_progress (
  name TEXT PRIMARY KEY,
  after_row INTEGER NOT NULL DEFAULT 0
);

INSERT INTO search_reindex_progress(name) VALUES ('memories'), ('run_texts'), ('plan_notes'), ('memory_tombstones');

DROP TRIGGER memories_fts_insert;
DROP TRIGGER memories_fts_update;
DROP TRIGGER memories_fts_delete;
DROP TABLE memories_fts;

CREATE VIRTUAL TABLE memories_fts USING fts5(
  id UNINDEXED, body, stems, technical,
  tokenize = 'unicode61 remove_diacritics 0', prefix = '2 3 4 5');

CREATE TRIGGER memories_fts_insert AFTER INSERT ON memories
BEGIN
  INSERT INTO memories_fts(id, body, stems, technical)
  VALUES (NEW.id, fts_body(NEW.text), fts_stems(NEW.text), fts_technical(NEW.text));
END;

CREATE TRIGGER memories_fts_update AFTER UPDATE OF id, text ON memories
BEGIN
  DELETE FROM memories_fts WHERE id = OLD.id;
  INSERT INTO memories_fts(id, body, stems, technical)
  VALUES (NEW.id, fts_body(NEW.text), fts_stems(NEW.text), fts_technical(NEW.text));
END;

CREATE TRIGGER memories_fts_delete AFTER DELETE ON memories
BEGIN
  DELETE FROM memories_fts WHERE id = OLD.id;
END;

DROP TRIGGER run_texts_fts_insert;
DROP TRIGGER run_texts_fts_update;
DROP TRIGGER run_texts_fts_delete;
DROP TABLE run_texts_fts;

CREATE VIRTUAL TABLE run_texts_fts USING fts5(
  id UNINDEXED, body, stems, technical,
  tokenize = 'unicode61 remove_diacritics 0', prefix = '2 3 4 5');

CREATE TRIGGER run_texts_fts_insert AFTER INSERT ON run_texts
BEGIN
  INSERT INTO run_texts_fts(id, body, stems, technical)
  VALUES (NEW.run_id, fts_body(NEW.user_text || ' ' || NEW.assistant_text), fts_stems(NEW.user_text || ' ' || NEW.assistant_text), fts_technical(NEW.user_text || ' ' || NEW.assistant_text));
END;

CREATE TRIGGER run_texts_fts_update AFTER UPDATE OF run_id, user_text, assistant_text ON run_texts
BEGIN
  DELETE FROM run_texts_fts WHERE id = OLD.run_id;
  INSERT INTO run_texts_fts(id, body, stems, technical)
  VALUES (NEW.run_id, fts_body(NEW.user_text || ' ' || NEW.assistant_text), fts_stems(NEW.user_text || ' ' || NEW.assistant_text), fts_technical(NEW.user_text || ' ' || NEW.assistant_text));
END;

CREATE TRIGGER run_texts_fts_delete AFTER DELETE ON run_texts
BEGIN
  DELETE FROM run_texts_fts WHERE id = OLD.run_id;
END;

DROP TRIGGER plan_notes_fts_insert;
DROP TRIGGER plan_notes_fts_update;
DROP TRIGGER plan_notes_fts_delete;
DROP TABLE plan_notes_fts;

CREATE VIRTUAL TABLE plan_notes_fts USING fts5(
  id UNINDEXED, body, stems, technical,
  tokenize = 'unicode61 remove_diacritics 0', prefix = '2 3 4 5');

CREATE TRIGGER plan_notes_fts_insert AFTER INSERT ON plan_notes
BEGIN
  INSERT INTO plan_notes_fts(id, body, stems, technical)
  VALUES (NEW.id, fts_body(NEW.title || ' ' || NEW.summary), fts_stems(NEW.title || ' ' || NEW.summary), fts_technical(NEW.title || ' ' || NEW.summary));
END;

CREATE TRIGGER plan_notes_fts_update AFTER UPDATE OF id, title, summary ON plan_notes
BEGIN
  DELETE FROM plan_notes_fts WHERE id = OLD.id;
  INSERT INTO plan_notes_fts(id, body, stems, technical)
  VALUES (NEW.id, fts_body(NEW.title || ' ' || NEW.summary), fts_stems(NEW.title || ' ' || NEW.summary), fts_technical(NEW.title || ' ' || NEW.summary));
END;

CREATE TRIGGER plan_notes_fts_delete AFTER DELETE ON plan_notes
BEGIN
  DELETE FROM plan_notes_fts WHERE id = OLD.id;
END;
