-- The registry of transcript sources decides which tools count, so the table
-- accepts any tool name. SQLite changes a CHECK only by rebuilding the table;
-- every row is kept. No other table refers to this one.

ALTER TABLE terminal_transcripts RENAME TO terminal_transcripts_before_any_cli;

CREATE TABLE terminal_transcripts (
  session_id TEXT NOT NULL PRIMARY KEY CHECK (length(session_id) BETWEEN 8 AND 64),
  project_id TEXT NOT NULL,
  cli TEXT NOT NULL CHECK (cli <> '' AND length(cli) <= 32),
  path TEXT NOT NULL CHECK (path <> ''),
  cursor INTEGER NOT NULL DEFAULT 0 CHECK (cursor >= 0),
  seen_at TIMESTAMP NOT NULL DEFAULT (now()),
  ended INTEGER NOT NULL DEFAULT 0 CHECK (ended IN (0, 1))
);

INSERT INTO terminal_transcripts(session_id, project_id, cli, path, cursor, seen_at, ended)
SELECT session_id, project_id, cli, path, cursor, seen_at, ended FROM terminal_transcripts_before_any_cli;

DROP TABLE terminal_transcripts_before_any_cli;

CREATE INDEX terminal_transcripts_project ON terminal_transcripts(project_id);
