-- A start after an unfinished refresh recomputes only what is stale. Each
-- scope change keeps the link epoch at which it was first recorded, and each
-- applied batch stamps its records with the epoch its read saw. A record
-- stamped at or after its scope's recorded epoch was computed from a read
-- that already held the change; every later change queued its own records,
-- and the queue survives a restart. So the start requeues only the records
-- stamped before it, and batches done before a crash are not redone.
--
-- The stamps sit beside the records (no foreign key, no memories column, so
-- a record's columns stay what the archive writes); a deleted record's stamp
-- goes when its batch is applied. Changes recorded before this file keep
-- epoch 0 and match only unstamped records, which are all records then.

ALTER TABLE memory_link_changes ADD COLUMN epoch INTEGER NOT NULL DEFAULT 0;

CREATE TABLE memory_link_stamps (
  memory_id TEXT NOT NULL PRIMARY KEY,
  epoch INTEGER NOT NULL
) WITHOUT ROWID;

-- The scope triggers may run before or after the trigger that raises the
-- epoch for the same row, so they record one above the version they see:
-- never below the raised version, at worst requeuing the records stamped at
-- exactly that version.
DROP TRIGGER memory_links_changed_insert;
DROP TRIGGER memory_links_changed_delete;
DROP TRIGGER memory_links_changed_update;
DROP TRIGGER memory_keys_pending;

CREATE TRIGGER memory_links_changed_insert
AFTER INSERT ON memories
WHEN (SELECT applying FROM write_context) = 0
BEGIN
  INSERT INTO memory_link_changes(scope_key, epoch)
  VALUES (coalesce(NEW.project_id, ''), (SELECT version + 1 FROM memory_link_epoch)) ON CONFLICT DO NOTHING;
END;

CREATE TRIGGER memory_links_changed_delete
AFTER DELETE ON memories
WHEN (SELECT applying FROM write_context) = 0
BEGIN
  INSERT INTO memory_link_changes(scope_key, epoch)
  VALUES (coalesce(OLD.project_id, ''), (SELECT version + 1 FROM memory_link_epoch)) ON CONFLICT DO NOTHING;
END;

CREATE TRIGGER memory_links_changed_update
AFTER UPDATE OF text, kind, status, project_id, source_thread_id, source_run_id, superseded_by ON memories
WHEN (SELECT applying FROM write_context) = 0
BEGIN
  INSERT INTO memory_link_changes(scope_key, epoch)
  VALUES (coalesce(OLD.project_id, ''), (SELECT version + 1 FROM memory_link_epoch)) ON CONFLICT DO NOTHING;
  INSERT INTO memory_link_changes(scope_key, epoch)
  VALUES (coalesce(NEW.project_id, ''), (SELECT version + 1 FROM memory_link_epoch)) ON CONFLICT DO NOTHING;
END;

CREATE TRIGGER memory_keys_pending
AFTER UPDATE OF search_keys, subject ON memories
WHEN NEW.search_keys IS NOT OLD.search_keys OR NEW.subject IS NOT OLD.subject
BEGIN
  UPDATE memory_link_epoch SET version = version + 1;
  INSERT INTO memory_link_pending(memory_id) VALUES (NEW.id) ON CONFLICT DO NOTHING;
  INSERT INTO memory_link_changes(scope_key, epoch)
  VALUES (coalesce(NEW.project_id, ''), (SELECT version FROM memory_link_epoch)) ON CONFLICT DO NOTHING;
END;
