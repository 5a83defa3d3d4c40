-- The link refresh finds a record's candidate pairs by probing only the
-- rarest of its tokens that any qualifying pair must share. How many records
-- hold each token is kept here beside memory_tokens; the counts only order
-- the probes, so a count that drifts costs speed, never a link.

CREATE TABLE memory_token_docs (
  token TEXT NOT NULL PRIMARY KEY,
  docs INTEGER NOT NULL
) WITHOUT ROWID;

INSERT INTO memory_token_docs(token, docs) SELECT token, count(*) FROM memory_tokens GROUP BY token;

CREATE TRIGGER memory_token_docs_insert AFTER INSERT ON memory_tokens
BEGIN
  INSERT INTO memory_token_docs(token, docs) VALUES (NEW.token, 1)
  ON CONFLICT (token) DO UPDATE SET docs = docs + 1;
END;

CREATE TRIGGER memory_token_docs_delete AFTER DELETE ON memory_tokens
BEGIN
  UPDATE memory_token_docs SET docs = docs - 1 WHERE token = OLD.token;
END;

-- Records with one non-empty subject relate whatever their words: found by
-- subject, not through the project's other records.
CREATE INDEX memories_subject_equal ON memories(subject) WHERE subject <> '';
