-- A token that changes with every write to a column the recall corpus is
-- decided by (status, scope, project, and the inputs of memory_eligible), in
-- the writing transaction itself. A corpus size counted under one token is
-- the size for as long as the token reads the same, so the answer-usage
-- step of a run's save reuses a size counted before its write instead of
-- counting every record on the single writer. The token is random, never a
-- counter: a rolled-back write returns the old token together with the old
-- rows, and a size counted inside that write is never matched again.
CREATE TABLE memory_corpus_version (
  one INTEGER PRIMARY KEY CHECK (one = 1),
  token TEXT NOT NULL
);
INSERT INTO memory_corpus_version(one, token) VALUES (1, hex(randomblob(16)));

CREATE TRIGGER memory_corpus_version_insert AFTER INSERT ON memories
BEGIN
  UPDATE memory_corpus_version SET token = hex(randomblob(16));
END;

CREATE TRIGGER memory_corpus_version_delete AFTER DELETE ON memories
BEGIN
  UPDATE memory_corpus_version SET token = hex(randomblob(16));
END;

CREATE TRIGGER memory_corpus_version_update
AFTER UPDATE OF status, scope, project_id, kind, text, origin, stated_by, source_kind ON memories
BEGIN
  UPDATE memory_corpus_version SET token = hex(randomblob(16));
END;
