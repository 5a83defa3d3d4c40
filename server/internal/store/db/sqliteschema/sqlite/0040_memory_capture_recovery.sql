-- Capture recovery: extraction work that survives failures and the rotation
-- of its source, the daily extraction spending, and the captured turns of
-- coding-agent sessions in terminals, kept as evidence with their own
-- full-text table. None of them may hold a secret.

CREATE TABLE memory_capture_jobs (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL CONSTRAINT memory_capture_jobs_kind_check CHECK (kind IN ('terminal', 'team')),
  source_id TEXT NOT NULL,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  provider TEXT NOT NULL,
  turns TEXT NOT NULL CONSTRAINT memory_capture_jobs_turns_check
    CHECK (json_valid(turns) AND json_type(turns) = 'array' AND memory_has_secret(turns) = 0),
  attempts INTEGER NOT NULL DEFAULT 0 CONSTRAINT memory_capture_jobs_attempts_check CHECK (attempts BETWEEN 0 AND 8),
  next_attempt_at TIMESTAMP NOT NULL DEFAULT (now()),
  created_at TIMESTAMP NOT NULL DEFAULT (now())
);

CREATE INDEX memory_capture_jobs_due ON memory_capture_jobs(kind, attempts, next_attempt_at);

CREATE TABLE memory_capture_usage (
  kind TEXT NOT NULL CONSTRAINT memory_capture_usage_kind_check CHECK (kind IN ('terminal', 'team')),
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  day TEXT NOT NULL,
  spent INTEGER NOT NULL CONSTRAINT memory_capture_usage_spent_check CHECK (spent >= 0),
  PRIMARY KEY (kind, project_id, day)
);

CREATE TABLE terminal_history (
  id INTEGER PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  session_id TEXT NOT NULL,
  cli TEXT NOT NULL,
  start_cursor INTEGER NOT NULL CONSTRAINT terminal_history_start_cursor_check CHECK (start_cursor >= 0),
  end_cursor INTEGER NOT NULL CONSTRAINT terminal_history_end_cursor_check CHECK (end_cursor >= start_cursor),
  content_hash TEXT NOT NULL,
  user_text TEXT NOT NULL CONSTRAINT terminal_history_user_text_check CHECK (memory_has_secret(user_text) = 0),
  assistant_text TEXT NOT NULL
    CONSTRAINT terminal_history_assistant_text_check CHECK (memory_has_secret(assistant_text) = 0),
  occurred_at TIMESTAMP NOT NULL,
  CONSTRAINT terminal_history_session_id_start_cursor_end_cursor_content_hash_key
    UNIQUE (session_id, start_cursor, end_cursor, content_hash)
);

CREATE INDEX terminal_history_project_time ON terminal_history(project_id, occurred_at);

CREATE VIRTUAL TABLE terminal_history_fts USING fts5(
  id UNINDEXED, body, stems, technical,
  tokenize = 'unicode61 remove_diacritics 0', prefix = '2 3 4 5');

CREATE TRIGGER terminal_history_fts_insert AFTER INSERT ON terminal_history
BEGIN
  INSERT INTO terminal_history_fts(id, body, stems, technical)
  VALUES (NEW.id, fts_body(NEW.user_text || ' ' || NEW.assistant_text),
          fts_stems(NEW.user_text || ' ' || NEW.assistant_text),
          fts_technical(NEW.user_text || ' ' || NEW.assistant_text));
END;

CREATE TRIGGER terminal_history_fts_update AFTER UPDATE OF user_text, assistant_text ON terminal_history
BEGIN
  DELETE FROM terminal_history_fts WHERE id = OLD.id;
  INSERT INTO terminal_history_fts(id, body, stems, technical)
  VALUES (NEW.id, fts_body(NEW.user_text || ' ' || NEW.assistant_text),
          fts_stems(NEW.user_text || ' ' || NEW.assistant_text),
          fts_technical(NEW.user_text || ' ' || NEW.assistant_text));
END;

CREATE TRIGGER terminal_history_fts_delete AFTER DELETE ON terminal_history
BEGIN
  DELETE FROM terminal_history_fts WHERE id = OLD.id;
END;
