-- A counter that grows with every committed write an import's selection of
-- records reads: whether a record is deleted, known or a duplicate depends
-- on the records' places, texts, kinds, statuses, origins, subjects, quotes
-- and runs, on the tombstones and on the save tool's writes. An import
-- selects on a read snapshot, before its write; the write selects again
-- only when the counter moved since. A rolled-back write takes its steps
-- back with it, so a value once read never stands for other rows.
CREATE TABLE memory_selection_generation (
  one INTEGER PRIMARY KEY CHECK (one = 1),
  generation INTEGER NOT NULL
);
INSERT INTO memory_selection_generation(one, generation) VALUES (1, 0);

CREATE TRIGGER memory_selection_generation_insert AFTER INSERT ON memories
BEGIN
  UPDATE memory_selection_generation SET generation = generation + 1;
END;

CREATE TRIGGER memory_selection_generation_delete AFTER DELETE ON memories
BEGIN
  UPDATE memory_selection_generation SET generation = generation + 1;
END;

CREATE TRIGGER memory_selection_generation_update
AFTER UPDATE OF id, scope, project_id, staff_agent_id, kind, text, status, origin, stated_by, subject, quote,
  source_run_id ON memories
BEGIN
  UPDATE memory_selection_generation SET generation = generation + 1;
END;

CREATE TRIGGER memory_selection_generation_tombstone_insert AFTER INSERT ON memory_tombstones
BEGIN
  UPDATE memory_selection_generation SET generation = generation + 1;
END;

CREATE TRIGGER memory_selection_generation_tombstone_update AFTER UPDATE ON memory_tombstones
BEGIN
  UPDATE memory_selection_generation SET generation = generation + 1;
END;

CREATE TRIGGER memory_selection_generation_tombstone_delete AFTER DELETE ON memory_tombstones
BEGIN
  UPDATE memory_selection_generation SET generation = generation + 1;
END;

CREATE TRIGGER memory_selection_generation_tool_insert AFTER INSERT ON memory_tool_writes
BEGIN
  UPDATE memory_selection_generation SET generation = generation + 1;
END;

CREATE TRIGGER memory_selection_generation_tool_delete AFTER DELETE ON memory_tool_writes
BEGIN
  UPDATE memory_selection_generation SET generation = generation + 1;
END;
