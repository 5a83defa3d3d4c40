-- Plan notes memory capture has already read (or skipped), one row per note,
-- so a restart never reads a note twice.

CREATE TABLE team_note_digests (
  note_id INTEGER NOT NULL PRIMARY KEY,
  at TIMESTAMP NOT NULL DEFAULT (now())
);
