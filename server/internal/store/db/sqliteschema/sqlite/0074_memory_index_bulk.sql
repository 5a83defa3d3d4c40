-- An import writes the full-text and word rows of the records it adds in a
-- few statements over all of them, after their inserts, instead of a trigger
-- program per record (and one more per word for the word counts): those
-- triggers were most of a large import's time on the single writer. While
-- active is 1 the three insert triggers below write nothing; the import sets
-- it around its record inserts only, in its own write, and clears it before
-- anything else is written there, so a failed import leaves it 0 with the
-- rest of its rows rolled back.
CREATE TABLE memory_index_bulk (
  one INTEGER PRIMARY KEY CHECK (one = 1),
  active INTEGER NOT NULL CHECK (active IN (0, 1))
);
INSERT INTO memory_index_bulk(one, active) VALUES (1, 0);

DROP TRIGGER memories_fts_insert;
DROP TRIGGER memory_tokens_insert;
DROP TRIGGER memory_token_docs_insert;

CREATE TRIGGER memories_fts_insert AFTER INSERT ON memories
WHEN (SELECT active FROM memory_index_bulk) = 0
BEGIN
  INSERT INTO memories_fts(rowid, id, body, stems, technical, search_keys)
  VALUES (NEW.rowid, NEW.id, fts_body(NEW.text), fts_stems(NEW.text), fts_technical(NEW.text),
          fts_body(NEW.search_keys) || ' ' || fts_stems(NEW.search_keys) || ' ' || fts_technical(NEW.search_keys));
END;

CREATE TRIGGER memory_tokens_insert AFTER INSERT ON memories
WHEN (SELECT active FROM memory_index_bulk) = 0
BEGIN
  INSERT INTO memory_tokens(memory_id, token)
  SELECT NEW.id, w.value
  FROM json_each(fts_words(fts_tokens(NEW.text || ' ' || NEW.search_keys || ' ' || NEW.subject))) AS w
  WHERE w.value <> ''
  ON CONFLICT DO NOTHING;
END;

CREATE TRIGGER memory_token_docs_insert AFTER INSERT ON memory_tokens
WHEN (SELECT active FROM memory_index_bulk) = 0
BEGIN
  INSERT INTO memory_token_docs(token, docs) VALUES (NEW.token, 1)
  ON CONFLICT (token) DO UPDATE SET docs = docs + 1;
END;
