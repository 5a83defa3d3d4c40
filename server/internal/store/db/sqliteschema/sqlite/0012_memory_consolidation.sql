-- Daily consolidation: one durable worker slot fenced by its owner (no file
-- locks), per-project state, batches with their operations and the
-- before/after state of each record for undo, proposals, a content
-- generation per project that the triggers raise, and the signature each
-- record had when consolidation last looked at it. Lessons count the
-- outcomes of the runs they were given to.

ALTER TABLE memories ADD COLUMN lesson INTEGER NOT NULL DEFAULT 0 CONSTRAINT memories_lesson_check CHECK (lesson IN (0, 1));
ALTER TABLE memories ADD COLUMN helpful INTEGER NOT NULL DEFAULT 0 CONSTRAINT memories_helpful_check CHECK (helpful >= 0);
ALTER TABLE memories ADD COLUMN harmful INTEGER NOT NULL DEFAULT 0 CONSTRAINT memories_harmful_check CHECK (harmful >= 0);

CREATE TABLE memory_consolidation_job (
  singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
  id TEXT NOT NULL,
  project_id TEXT NOT NULL REFERENCES projects(id),
  owner TEXT NOT NULL,
  started_at TIMESTAMP NOT NULL,
  heartbeat_at TIMESTAMP NOT NULL,
  expires_at TIMESTAMP NOT NULL,
  input TEXT NOT NULL CHECK (json_valid(input)),
  watermark INTEGER NOT NULL
);

CREATE TABLE memory_consolidation_state (
  project_id TEXT PRIMARY KEY REFERENCES projects(id),
  day TEXT NOT NULL,
  watermark INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE memory_consolidations (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id),
  at TIMESTAMP NOT NULL DEFAULT (now()),
  merges INTEGER NOT NULL DEFAULT 0,
  archives INTEGER NOT NULL DEFAULT 0,
  supersedes INTEGER NOT NULL DEFAULT 0,
  proposals INTEGER NOT NULL DEFAULT 0,
  undone INTEGER NOT NULL DEFAULT 0 CHECK (undone IN (0, 1))
);

-- No foreign key on memory_id: the states outlive a record the batch removed.
CREATE TABLE memory_consolidation_revisions (
  batch_id TEXT NOT NULL REFERENCES memory_consolidations(id),
  memory_id TEXT NOT NULL,
  before_state TEXT NOT NULL CHECK (json_valid(before_state)),
  after_state TEXT NOT NULL CHECK (json_valid(after_state)),
  PRIMARY KEY (batch_id, memory_id)
);

CREATE TABLE memory_consolidation_proposals (
  memory_id TEXT PRIMARY KEY REFERENCES memories(id) ON DELETE CASCADE,
  operation TEXT NOT NULL CHECK (json_valid(operation)),
  batch_id TEXT NOT NULL REFERENCES memory_consolidations(id)
);

-- No foreign key: the generation of a project survives its last record.
CREATE TABLE memory_consolidation_dirty (
  project_id TEXT PRIMARY KEY,
  version INTEGER NOT NULL
);

CREATE TABLE memory_consolidation_ops (
  batch_id TEXT NOT NULL REFERENCES memory_consolidations(id),
  position INTEGER NOT NULL,
  operation TEXT NOT NULL CHECK (json_valid(operation)),
  PRIMARY KEY (batch_id, position)
);

CREATE TABLE memory_consolidation_seen (
  memory_id TEXT PRIMARY KEY REFERENCES memories(id) ON DELETE CASCADE,
  signature TEXT NOT NULL
);

CREATE TABLE memory_lesson_outcomes (
  memory_id TEXT NOT NULL REFERENCES memories(id) ON DELETE CASCADE,
  run_id TEXT NOT NULL,
  verdict TEXT NOT NULL CHECK (verdict IN ('pass', 'fail')),
  PRIMARY KEY (memory_id, run_id)
);

CREATE TABLE memory_lesson_sources (
  plan_id TEXT NOT NULL,
  task_id TEXT NOT NULL,
  memory_id TEXT NOT NULL REFERENCES memories(id) ON DELETE CASCADE,
  PRIMARY KEY (plan_id, task_id)
);

INSERT INTO memory_consolidation_dirty(project_id, version)
SELECT DISTINCT project_id, 1 FROM memories WHERE project_id IS NOT NULL;

-- Every insert, delete and content change of a project record raises the
-- project's generation; use never does.
CREATE TRIGGER memory_consolidation_insert
AFTER INSERT ON memories
WHEN NEW.project_id IS NOT NULL
BEGIN
  INSERT INTO memory_consolidation_dirty(project_id, version) VALUES (NEW.project_id, 1)
  ON CONFLICT (project_id) DO UPDATE SET version = version + 1;
END;

CREATE TRIGGER memory_consolidation_delete
AFTER DELETE ON memories
WHEN OLD.project_id IS NOT NULL
BEGIN
  INSERT INTO memory_consolidation_dirty(project_id, version) VALUES (OLD.project_id, 1)
  ON CONFLICT (project_id) DO UPDATE SET version = version + 1;
END;

CREATE TRIGGER memory_consolidation_changed
AFTER UPDATE OF text, kind, status, quote, subject, search_keys, origin, stated_by, pinned ON memories
WHEN NEW.project_id IS NOT NULL
  AND (NEW.text IS NOT OLD.text OR NEW.kind IS NOT OLD.kind OR NEW.status IS NOT OLD.status
       OR NEW.quote IS NOT OLD.quote OR NEW.subject IS NOT OLD.subject OR NEW.search_keys IS NOT OLD.search_keys
       OR NEW.origin IS NOT OLD.origin OR NEW.stated_by IS NOT OLD.stated_by OR NEW.pinned IS NOT OLD.pinned)
BEGIN
  INSERT INTO memory_consolidation_dirty(project_id, version) VALUES (NEW.project_id, 1)
  ON CONFLICT (project_id) DO UPDATE SET version = version + 1;
END;
