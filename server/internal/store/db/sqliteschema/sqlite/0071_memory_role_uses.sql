-- The context uses of each record per role ("chat" for runs without one),
-- kept in step with memory_uses by the triggers below, so that a memory link
-- walk reads a role edge from one row instead of counting every use of a
-- long run history. Always kept, also while a bulk path is applying.
CREATE TABLE memory_role_uses (
  role TEXT NOT NULL,
  memory_id TEXT NOT NULL REFERENCES memories(id) ON DELETE CASCADE,
  uses INTEGER NOT NULL CHECK (uses > 0),
  PRIMARY KEY (role, memory_id)
) WITHOUT ROWID;

CREATE INDEX memory_role_uses_memory ON memory_role_uses(memory_id, role);

INSERT INTO memory_role_uses(role, memory_id, uses)
SELECT coalesce(role, 'chat'), memory_id, count(*) FROM memory_uses WHERE kind = 'context'
GROUP BY coalesce(role, 'chat'), memory_id;

CREATE TRIGGER memory_role_uses_insert
AFTER INSERT ON memory_uses
WHEN NEW.kind = 'context'
BEGIN
  INSERT INTO memory_role_uses(role, memory_id, uses) VALUES (coalesce(NEW.role, 'chat'), NEW.memory_id, 1)
  ON CONFLICT (role, memory_id) DO UPDATE SET uses = uses + 1;
END;

-- The last use leaves with its row; the count never reads 0.
CREATE TRIGGER memory_role_uses_delete
AFTER DELETE ON memory_uses
WHEN OLD.kind = 'context'
BEGIN
  DELETE FROM memory_role_uses WHERE role = coalesce(OLD.role, 'chat') AND memory_id = OLD.memory_id AND uses = 1;
  UPDATE memory_role_uses SET uses = uses - 1 WHERE role = coalesce(OLD.role, 'chat') AND memory_id = OLD.memory_id;
END;

CREATE TRIGGER memory_role_uses_update
AFTER UPDATE OF memory_id, role, kind ON memory_uses
BEGIN
  DELETE FROM memory_role_uses
  WHERE OLD.kind = 'context' AND role = coalesce(OLD.role, 'chat') AND memory_id = OLD.memory_id AND uses = 1;
  UPDATE memory_role_uses SET uses = uses - 1
  WHERE OLD.kind = 'context' AND role = coalesce(OLD.role, 'chat') AND memory_id = OLD.memory_id;
  INSERT INTO memory_role_uses(role, memory_id, uses)
  SELECT coalesce(NEW.role, 'chat'), NEW.memory_id, 1 WHERE NEW.kind = 'context'
  ON CONFLICT (role, memory_id) DO UPDATE SET uses = uses + 1;
END;

-- A memory link walk finds the plan notes that name a frontier commit or
-- task through these.
CREATE INDEX plan_notes_commit ON plan_notes(commit_sha);
CREATE INDEX plan_notes_merged_commit ON plan_notes(merged_at_commit);
CREATE INDEX plan_notes_task ON plan_notes(task_id);
