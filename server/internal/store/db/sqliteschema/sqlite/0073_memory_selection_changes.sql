-- What each step of memory_selection_generation changed, so that an import
-- whose snapshot the counter has left behind selects again only the records
-- those changes can decide differently, not all of them. A step of a record
-- names its id and source run, before and after an update (both rows carry
-- the step's generation); a step of a tombstone names its scope key; a step
-- of the save tool's writes names the record written. A reader counts the
-- distinct generations above its own: fewer than the counter moved means
-- steps that left no row here (trimmed, or the counter moved by hand), and
-- it selects everything again. Rolled-back writes take their rows back.
CREATE TABLE memory_selection_changes (
  generation INTEGER NOT NULL,
  memory_id TEXT,
  run_id TEXT,
  scope_key TEXT
);
CREATE INDEX memory_selection_changes_generation ON memory_selection_changes(generation);

-- Only recent steps are kept: a snapshot more than 65,536 steps old selects
-- everything again, as every snapshot did before.
CREATE TRIGGER memory_selection_changes_trim AFTER INSERT ON memory_selection_changes
WHEN NEW.generation % 4096 = 0
BEGIN
  DELETE FROM memory_selection_changes WHERE generation <= NEW.generation - 65536;
END;

DROP TRIGGER memory_selection_generation_insert;
DROP TRIGGER memory_selection_generation_delete;
DROP TRIGGER memory_selection_generation_update;
DROP TRIGGER memory_selection_generation_tombstone_insert;
DROP TRIGGER memory_selection_generation_tombstone_update;
DROP TRIGGER memory_selection_generation_tombstone_delete;
DROP TRIGGER memory_selection_generation_tool_insert;
DROP TRIGGER memory_selection_generation_tool_delete;

CREATE TRIGGER memory_selection_generation_insert AFTER INSERT ON memories
BEGIN
  UPDATE memory_selection_generation SET generation = generation + 1;
  INSERT INTO memory_selection_changes(generation, memory_id, run_id)
  SELECT generation, NEW.id, NEW.source_run_id FROM memory_selection_generation;
END;

CREATE TRIGGER memory_selection_generation_delete AFTER DELETE ON memories
BEGIN
  UPDATE memory_selection_generation SET generation = generation + 1;
  INSERT INTO memory_selection_changes(generation, memory_id, run_id)
  SELECT generation, OLD.id, OLD.source_run_id FROM memory_selection_generation;
END;

CREATE TRIGGER memory_selection_generation_update
AFTER UPDATE OF id, scope, project_id, staff_agent_id, kind, text, status, origin, stated_by, subject, quote,
  source_run_id ON memories
BEGIN
  UPDATE memory_selection_generation SET generation = generation + 1;
  INSERT INTO memory_selection_changes(generation, memory_id, run_id)
  SELECT generation, OLD.id, OLD.source_run_id FROM memory_selection_generation
  UNION ALL
  SELECT generation, NEW.id, NEW.source_run_id FROM memory_selection_generation
  WHERE NEW.id IS NOT OLD.id OR NEW.source_run_id IS NOT OLD.source_run_id;
END;

CREATE TRIGGER memory_selection_generation_tombstone_insert AFTER INSERT ON memory_tombstones
BEGIN
  UPDATE memory_selection_generation SET generation = generation + 1;
  INSERT INTO memory_selection_changes(generation, scope_key)
  SELECT generation, NEW.scope_key FROM memory_selection_generation;
END;

CREATE TRIGGER memory_selection_generation_tombstone_update AFTER UPDATE ON memory_tombstones
BEGIN
  UPDATE memory_selection_generation SET generation = generation + 1;
  INSERT INTO memory_selection_changes(generation, scope_key)
  SELECT generation, OLD.scope_key FROM memory_selection_generation
  UNION ALL
  SELECT generation, NEW.scope_key FROM memory_selection_generation WHERE NEW.scope_key IS NOT OLD.scope_key;
END;

CREATE TRIGGER memory_selection_generation_tombstone_delete AFTER DELETE ON memory_tombstones
BEGIN
  UPDATE memory_selection_generation SET generation = generation + 1;
  INSERT INTO memory_selection_changes(generation, scope_key)
  SELECT generation, OLD.scope_key FROM memory_selection_generation;
END;

CREATE TRIGGER memory_selection_generation_tool_insert AFTER INSERT ON memory_tool_writes
BEGIN
  UPDATE memory_selection_generation SET generation = generation + 1;
  INSERT INTO memory_selection_changes(generation, memory_id)
  SELECT generation, NEW.memory_id FROM memory_selection_generation;
END;

CREATE TRIGGER memory_selection_generation_tool_delete AFTER DELETE ON memory_tool_writes
BEGIN
  UPDATE memory_selection_generation SET generation = generation + 1;
  INSERT INTO memory_selection_changes(generation, memory_id)
  SELECT generation, OLD.memory_id FROM memory_selection_generation;
END;
