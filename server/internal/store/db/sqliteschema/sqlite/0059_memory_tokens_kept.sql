-- A record that gets its first search keys or subject keeps its word rows:
-- every word it had is still there, so only the words of the new keys and
-- subject are added. The words of a text are the union of the words of its
-- space-separated parts, so nothing can be lost unless the text changed or
-- the record had keys or a subject before; then, as before, all its rows
-- are deleted and written again. Each row written or deleted is an entry in
-- both the table and its token index, and a capture gives keys to fifty
-- records in one write.

DROP TRIGGER memory_tokens_update;

CREATE TRIGGER memory_tokens_update AFTER UPDATE OF text, search_keys, subject ON memories
WHEN NEW.text IS NOT OLD.text OR NEW.search_keys IS NOT OLD.search_keys OR NEW.subject IS NOT OLD.subject
BEGIN
  DELETE FROM memory_tokens
  WHERE memory_id = OLD.id
    AND (NEW.id IS NOT OLD.id OR NEW.text IS NOT OLD.text OR OLD.search_keys <> '' OR OLD.subject <> '');
  INSERT INTO memory_tokens(memory_id, token)
  SELECT NEW.id, w.value
  FROM json_each(fts_words(fts_tokens(
    CASE WHEN NEW.id IS NOT OLD.id OR NEW.text IS NOT OLD.text OR OLD.search_keys <> '' OR OLD.subject <> ''
         THEN NEW.text || ' ' || NEW.search_keys || ' ' || NEW.subject
         ELSE NEW.search_keys || ' ' || NEW.subject END))) AS w
  WHERE w.value <> ''
  ON CONFLICT DO NOTHING;
END;
