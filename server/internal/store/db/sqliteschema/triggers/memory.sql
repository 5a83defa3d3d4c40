-- The write context: one row through which a write transaction tells the
-- triggers who is writing (source) and whether bulk changes stay silent
-- (applying). The database handle resets it to 'user' and 0 as the last
-- statement of every write transaction, so values never leak into the next.
-- The memory maintenance triggers that read it belong in this file too.

CREATE TABLE write_context (
  singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
  source TEXT NOT NULL DEFAULT 'user',
  applying INTEGER NOT NULL DEFAULT 0 CHECK (applying IN (0, 1))
);

INSERT INTO write_context(singleton) VALUES (1);

-- Every change of a record that a reader can see leaves a 'memory.changed'
-- event in the event log, written in the same transaction as the change; the
-- database handle hands these rows to the event bus after the commit.
--
-- uuid7() gives a new value on every evaluation, and the event id must be the
-- same in the column and in the envelope: the row is inserted with an empty
-- envelope and then completed from its stored event_id and thread_id. The
-- thread key is the record's source thread or, without one, the thread of
-- its source run; NULL when that thread or run is gone, so the events row's
-- foreign key always holds. The envelope carries the empty text instead.

CREATE TRIGGER memory_revision_changed
AFTER UPDATE ON memories
WHEN (SELECT applying FROM write_context) = 0
BEGIN
  -- The version being replaced, when its text or kind changed.
  INSERT INTO memory_revisions(memory_id, revision, text, kind, status)
  SELECT OLD.id, OLD.revision, OLD.text, OLD.kind, OLD.status
  WHERE NEW.text IS NOT OLD.text OR NEW.kind IS NOT OLD.kind
  ON CONFLICT DO NOTHING;

  -- The revision is the database's to count: a writer's own value is
  -- overridden. previous_status keeps what an undo of a supersede restores.
  UPDATE memories
  SET revision = CASE WHEN NEW.text IS NOT OLD.text OR NEW.kind IS NOT OLD.kind
                      THEN OLD.revision + 1 ELSE OLD.revision END,
      previous_status = CASE WHEN NEW.status = 'superseded' AND OLD.status IS NOT 'superseded'
                             THEN OLD.status ELSE previous_status END
  WHERE id = NEW.id
    AND (revision IS NOT (CASE WHEN NEW.text IS NOT OLD.text OR NEW.kind IS NOT OLD.kind
                               THEN OLD.revision + 1 ELSE OLD.revision END)
         OR (NEW.status = 'superseded' AND OLD.status IS NOT 'superseded'
             AND previous_status IS NOT OLD.status));

  INSERT INTO events(event_id, thread_id, run_id, seq, type, envelope, occurred_at)
  SELECT 'memory:' || uuid7(),
         CASE WHEN NEW.source_thread_id IS NOT NULL
              THEN (SELECT id FROM threads WHERE id = NEW.source_thread_id)
              ELSE (SELECT thread_id FROM runs WHERE id = NEW.source_run_id) END,
         NULL, 0, 'memory.changed', '{}', now()
  WHERE NEW.text IS NOT OLD.text OR NEW.kind IS NOT OLD.kind OR NEW.pinned IS NOT OLD.pinned
     OR NEW.status IS NOT OLD.status OR NEW.superseded_by IS NOT OLD.superseded_by;

  UPDATE events
  SET envelope = json_object(
        'schema_version', 1,
        'event_id', event_id,
        'seq', 0,
        'stream_epoch', 0,
        'run_id', '',
        'thread_id', coalesce(thread_id, ''),
        'project_id', coalesce(NEW.project_id, ''),
        'occurred_at', now(),
        'type', 'memory.changed',
        'payload', json_patch(
          json_object(
            'memory_id', NEW.id,
            'op', CASE
                    WHEN NEW.status = 'superseded' AND NEW.status IS NOT OLD.status THEN 'superseded'
                    WHEN NEW.status = 'archived' AND NEW.status IS NOT OLD.status THEN 'archived'
                    WHEN OLD.status IN ('superseded', 'archived') AND NEW.status IN ('verified', 'auto', 'proposed')
                      THEN 'restored'
                    WHEN NEW.status = 'verified' AND NEW.status IS NOT OLD.status THEN 'verified'
                    ELSE 'edited' END,
            'status', NEW.status,
            'source', coalesce(nullif((SELECT source FROM write_context), ''), 'user'),
            'text', NEW.text,
            'revision', (SELECT revision FROM memories WHERE id = NEW.id)),
          -- json_patch drops a null member: replaced_by appears only when set.
          json_object('replaced_by', NEW.superseded_by)))
  WHERE cursor = last_insert_rowid() AND type = 'memory.changed' AND envelope = '{}'
    AND (NEW.text IS NOT OLD.text OR NEW.kind IS NOT OLD.kind OR NEW.pinned IS NOT OLD.pinned
         OR NEW.status IS NOT OLD.status OR NEW.superseded_by IS NOT OLD.superseded_by);
END;

CREATE TRIGGER memory_changed_insert
AFTER INSERT ON memories
WHEN (SELECT applying FROM write_context) = 0
BEGIN
  INSERT INTO events(event_id, thread_id, run_id, seq, type, envelope, occurred_at)
  VALUES ('memory:' || uuid7(),
          CASE WHEN NEW.source_thread_id IS NOT NULL
               THEN (SELECT id FROM threads WHERE id = NEW.source_thread_id)
               ELSE (SELECT thread_id FROM runs WHERE id = NEW.source_run_id) END,
          NULL, 0, 'memory.changed', '{}', now());
  UPDATE events
  SET envelope = json_object(
        'schema_version', 1,
        'event_id', event_id,
        'seq', 0,
        'stream_epoch', 0,
        'run_id', '',
        'thread_id', coalesce(thread_id, ''),
        'project_id', coalesce(NEW.project_id, ''),
        'occurred_at', now(),
        'type', 'memory.changed',
        'payload', json_patch(
          json_object(
            'memory_id', NEW.id,
            'op', 'added',
            'status', NEW.status,
            'source', coalesce(nullif((SELECT source FROM write_context), ''), 'user'),
            'text', NEW.text,
            'revision', NEW.revision),
          json_object('replaced_by', NEW.superseded_by)))
  WHERE cursor = last_insert_rowid() AND type = 'memory.changed' AND envelope = '{}';
END;

CREATE TRIGGER memory_changed_delete
AFTER DELETE ON memories
WHEN (SELECT applying FROM write_context) = 0
BEGIN
  INSERT INTO events(event_id, thread_id, run_id, seq, type, envelope, occurred_at)
  VALUES ('memory:' || uuid7(),
          CASE WHEN OLD.source_thread_id IS NOT NULL
               THEN (SELECT id FROM threads WHERE id = OLD.source_thread_id)
               ELSE (SELECT thread_id FROM runs WHERE id = OLD.source_run_id) END,
          NULL, 0, 'memory.changed', '{}', now());
  UPDATE events
  SET envelope = json_object(
        'schema_version', 1,
        'event_id', event_id,
        'seq', 0,
        'stream_epoch', 0,
        'run_id', '',
        'thread_id', coalesce(thread_id, ''),
        'project_id', coalesce(OLD.project_id, ''),
        'occurred_at', now(),
        'type', 'memory.changed',
        'payload', json_patch(
          json_object(
            'memory_id', OLD.id,
            'op', 'deleted',
            'status', 'deleted',
            'source', coalesce(nullif((SELECT source FROM write_context), ''), 'user'),
            'text', OLD.text,
            'revision', OLD.revision),
          json_object('replaced_by', OLD.superseded_by)))
  WHERE cursor = last_insert_rowid() AND type = 'memory.changed' AND envelope = '{}';
END;

-- The link service recomputes the links of the scopes marked here (a project
-- id, or '' for global records). Bulk changes mark nothing; they rebuild.
CREATE TRIGGER memory_links_changed_insert
AFTER INSERT ON memories
WHEN (SELECT applying FROM write_context) = 0
BEGIN
  INSERT INTO memory_link_changes(scope_key) VALUES (coalesce(NEW.project_id, '')) ON CONFLICT DO NOTHING;
END;

CREATE TRIGGER memory_links_changed_delete
AFTER DELETE ON memories
WHEN (SELECT applying FROM write_context) = 0
BEGIN
  INSERT INTO memory_link_changes(scope_key) VALUES (coalesce(OLD.project_id, '')) ON CONFLICT DO NOTHING;
END;

CREATE TRIGGER memory_links_changed_update
AFTER UPDATE OF text, kind, status, project_id, source_thread_id, source_run_id, superseded_by ON memories
WHEN (SELECT applying FROM write_context) = 0
BEGIN
  INSERT INTO memory_link_changes(scope_key) VALUES (coalesce(OLD.project_id, '')) ON CONFLICT DO NOTHING;
  INSERT INTO memory_link_changes(scope_key) VALUES (coalesce(NEW.project_id, '')) ON CONFLICT DO NOTHING;
END;

-- A delivery into a run's context counts as a use of the record; it is not
-- evidence that the record helped, so last_used_at stays.
CREATE TRIGGER memory_use_count
AFTER INSERT ON memory_uses
WHEN NEW.kind = 'context' AND (SELECT applying FROM write_context) = 0
BEGIN
  UPDATE memories SET used_count = used_count + 1 WHERE id = NEW.memory_id;
END;

-- An accepted run names the records its context carried; each one that still
-- exists is recorded once per run. A record listed twice, or already
-- recorded, is skipped by the unique context index.
CREATE TRIGGER memory_accepted_uses
AFTER INSERT ON events
WHEN NEW.type = 'run.accepted' AND NEW.run_id IS NOT NULL AND (SELECT applying FROM write_context) = 0
BEGIN
  INSERT INTO memory_uses(memory_id, run_id, thread_id, role, reason, revision, kind, at)
  SELECT rec.value,
         NEW.run_id,
         coalesce(NEW.thread_id, (SELECT thread_id FROM runs WHERE id = NEW.run_id)),
         coalesce(nullif(NEW.envelope ->> '$.payload.actor_role', ''),
                  (SELECT actor_role FROM runs WHERE id = NEW.run_id)),
         coalesce((SELECT r.value FROM json_each(NEW.envelope, '$.payload.memory.reasons') AS r
                   WHERE r.key = rec.value), 'context'),
         coalesce((SELECT v.value FROM json_each(NEW.envelope, '$.payload.memory.revisions') AS v
                   WHERE v.key = rec.value), 1),
         'context',
         NEW.occurred_at
  FROM json_each(NEW.envelope, '$.payload.memory.records') AS rec
  WHERE rec.type = 'text'
    AND EXISTS (SELECT 1 FROM memories WHERE id = rec.value)
    AND coalesce(NEW.thread_id, (SELECT thread_id FROM runs WHERE id = NEW.run_id)) IS NOT NULL
  ON CONFLICT DO NOTHING;
END;
