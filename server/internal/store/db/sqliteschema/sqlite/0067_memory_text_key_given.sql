-- A writer that already wrote a record's normalized text (an import does)
-- is not followed by a second write of the row: that update rewrote the row
-- and its indexes once more for every record. Any other value, NULL among
-- them, is replaced as before.
DROP TRIGGER memory_text_key_insert;

CREATE TRIGGER memory_text_key_insert AFTER INSERT ON memories
WHEN NEW.text_key IS NULL OR NEW.text_key IS NOT memory_normalize(NEW.text)
BEGIN
  UPDATE memories SET text_key = memory_normalize(NEW.text) WHERE rowid = NEW.rowid;
END;
