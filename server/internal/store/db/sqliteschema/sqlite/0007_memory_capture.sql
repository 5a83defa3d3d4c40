-- Capture of chat turns: progress follows completed runs rather than start
-- times, because parallel team runs can finish in reverse order. The user and
-- assistant text of a run is kept for capture with its own full-text table.

CREATE TABLE memory_capture_processed (
  run_id TEXT PRIMARY KEY REFERENCES runs(id) ON DELETE CASCADE
);

CREATE TABLE memory_capture_texts (
  run_id TEXT PRIMARY KEY REFERENCES runs(id) ON DELETE CASCADE,
  user_text TEXT NOT NULL,
  assistant_text TEXT NOT NULL
);

-- Chat runs the old per-thread marker already covered.
INSERT INTO memory_capture_processed(run_id)
SELECT t.run_id
FROM run_texts t
JOIN runs r ON r.id = t.run_id
JOIN memory_state s ON s.thread_id = t.thread_id
WHERE r.actor_role IS NULL AND t.created_at <= s.marker;

CREATE VIRTUAL TABLE memory_capture_fts USING fts5(
  id UNINDEXED, body, stems, technical,
  tokenize = 'unicode61 remove_diacritics 0', prefix = '2 3 4 5');

CREATE TRIGGER memory_capture_fts_insert AFTER INSERT ON memory_capture_texts
BEGIN
  INSERT INTO memory_capture_fts(id, body, stems, technical)
  VALUES (NEW.run_id, fts_body(NEW.user_text || ' ' || NEW.assistant_text),
          fts_stems(NEW.user_text || ' ' || NEW.assistant_text),
          fts_technical(NEW.user_text || ' ' || NEW.assistant_text));
END;

CREATE TRIGGER memory_capture_fts_update AFTER UPDATE ON memory_capture_texts
BEGIN
  DELETE FROM memory_capture_fts WHERE id = OLD.run_id;
  INSERT INTO memory_capture_fts(id, body, stems, technical)
  VALUES (NEW.run_id, fts_body(NEW.user_text || ' ' || NEW.assistant_text),
          fts_stems(NEW.user_text || ' ' || NEW.assistant_text),
          fts_technical(NEW.user_text || ' ' || NEW.assistant_text));
END;

CREATE TRIGGER memory_capture_fts_delete AFTER DELETE ON memory_capture_texts
BEGIN
  DELETE FROM memory_capture_fts WHERE id = OLD.run_id;
END;
