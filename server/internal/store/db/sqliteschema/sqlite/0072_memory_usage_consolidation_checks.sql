-- The answer-usage step of a run's save selects on a reader under the corpus
-- token and its write only checks that token. Its document frequencies are
-- counted on the full-text rows, which follow a record's id and search keys
-- as well as its text: those writes renew the token too.
CREATE TRIGGER memory_corpus_version_fts_update
AFTER UPDATE OF id, search_keys ON memories
WHEN NEW.id IS NOT OLD.id OR NEW.search_keys IS NOT OLD.search_keys
BEGIN
  UPDATE memory_corpus_version SET token = hex(randomblob(16));
END;

-- A record's fingerprint includes its source kind: a change of it is a
-- content change of the project like the others.
DROP TRIGGER memory_consolidation_changed;

CREATE TRIGGER memory_consolidation_changed
AFTER UPDATE OF text, kind, status, quote, subject, search_keys, origin, stated_by, pinned, source_kind ON memories
WHEN NEW.project_id IS NOT NULL
  AND (NEW.text IS NOT OLD.text OR NEW.kind IS NOT OLD.kind OR NEW.status IS NOT OLD.status
       OR NEW.quote IS NOT OLD.quote OR NEW.subject IS NOT OLD.subject OR NEW.search_keys IS NOT OLD.search_keys
       OR NEW.origin IS NOT OLD.origin OR NEW.stated_by IS NOT OLD.stated_by OR NEW.pinned IS NOT OLD.pinned
       OR NEW.source_kind IS NOT OLD.source_kind)
BEGIN
  INSERT INTO memory_consolidation_dirty(project_id, version) VALUES (NEW.project_id, 1)
  ON CONFLICT (project_id) DO UPDATE SET version = version + 1;
END;

-- The change generation of each project at which the consolidation due
-- check last found every active record seen. While the generation is the
-- same the check computes no fingerprint. What else can make a record
-- unseen without a new generation (a revision a bulk path wrote, a lesson
-- mark, a move between projects, a seen mark changed or dropped) drops the
-- row. No foreign key, like the generation itself.
CREATE TABLE memory_consolidation_checked (
  project_id TEXT PRIMARY KEY,
  version INTEGER NOT NULL
);

CREATE TRIGGER memory_consolidation_checked_record
AFTER UPDATE OF revision, lesson, project_id ON memories
WHEN NEW.revision IS NOT OLD.revision OR NEW.lesson IS NOT OLD.lesson OR NEW.project_id IS NOT OLD.project_id
BEGIN
  DELETE FROM memory_consolidation_checked WHERE project_id IN (OLD.project_id, NEW.project_id);
END;

CREATE TRIGGER memory_consolidation_checked_seen_update
AFTER UPDATE OF signature, memory_id ON memory_consolidation_seen
WHEN NEW.signature IS NOT OLD.signature OR NEW.memory_id IS NOT OLD.memory_id
BEGIN
  DELETE FROM memory_consolidation_checked
  WHERE project_id IN (SELECT project_id FROM memories WHERE id IN (OLD.memory_id, NEW.memory_id));
END;

CREATE TRIGGER memory_consolidation_checked_seen_delete
AFTER DELETE ON memory_consolidation_seen
BEGIN
  DELETE FROM memory_consolidation_checked
  WHERE project_id = (SELECT project_id FROM memories WHERE id = OLD.memory_id);
END;
