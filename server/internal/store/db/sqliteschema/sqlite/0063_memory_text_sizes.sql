-- The link refresh counts the text tokens a record shares with a batch
-- record, and with the record's own number of distinct text tokens rules out
-- most records the count reaches before reading them. That number is kept
-- here, beside the record (no foreign key, no memories column, so a record's
-- columns stay what the archive writes), by the record's own writes. A
-- record without a row is read in full, so a missing row costs speed only.

CREATE TABLE memory_text_sizes (
  memory_id TEXT NOT NULL PRIMARY KEY,
  size INTEGER NOT NULL
) WITHOUT ROWID;

-- The stored tokens are sorted and distinct, joined by single blanks.
INSERT INTO memory_text_sizes(memory_id, size)
SELECT id, CASE WHEN coalesce(tokens, '') = '' THEN 0 ELSE length(tokens) - length(replace(tokens, ' ', '')) + 1 END
FROM memories;

CREATE TRIGGER memory_text_sizes_insert AFTER INSERT ON memories
BEGIN
  INSERT INTO memory_text_sizes(memory_id, size)
  VALUES (NEW.id, CASE WHEN coalesce(NEW.tokens, '') = '' THEN 0
                       ELSE length(NEW.tokens) - length(replace(NEW.tokens, ' ', '')) + 1 END)
  ON CONFLICT (memory_id) DO UPDATE SET size = excluded.size;
END;

CREATE TRIGGER memory_text_sizes_update AFTER UPDATE OF id, text ON memories
BEGIN
  DELETE FROM memory_text_sizes WHERE memory_id = OLD.id;
  INSERT INTO memory_text_sizes(memory_id, size)
  VALUES (NEW.id, CASE WHEN coalesce(NEW.tokens, '') = '' THEN 0
                       ELSE length(NEW.tokens) - length(replace(NEW.tokens, ' ', '')) + 1 END)
  ON CONFLICT (memory_id) DO UPDATE SET size = excluded.size;
END;

CREATE TRIGGER memory_text_sizes_delete AFTER DELETE ON memories
BEGIN
  DELETE FROM memory_text_sizes WHERE memory_id = OLD.id;
END;
