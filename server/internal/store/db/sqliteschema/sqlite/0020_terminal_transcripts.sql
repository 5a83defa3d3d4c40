-- Agent command-line sessions of the app's terminals whose transcripts feed
-- memory capture. cursor is the byte offset past the last settled line.

CREATE TABLE terminal_transcripts (
  session_id TEXT NOT NULL PRIMARY KEY CHECK (length(session_id) BETWEEN 8 AND 64),
  project_id TEXT NOT NULL,
  cli TEXT NOT NULL CHECK (cli IN ('claude', 'codex')),
  path TEXT NOT NULL CHECK (path <> ''),
  cursor INTEGER NOT NULL DEFAULT 0 CHECK (cursor >= 0),
  seen_at TIMESTAMP NOT NULL DEFAULT (now()),
  ended INTEGER NOT NULL DEFAULT 0 CHECK (ended IN (0, 1))
);

CREATE INDEX terminal_transcripts_project ON terminal_transcripts(project_id);
