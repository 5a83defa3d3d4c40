-- Triggers that keep derived rows in step with their sources. They are created
-- once with the baseline; later changes to them come as numbered migrations.

-- A template version is a fixed record that project teams were copied from;
-- a new version is a new row.
CREATE TRIGGER team_template_versions_immutable
BEFORE UPDATE ON team_template_versions
BEGIN
  SELECT RAISE(ABORT, 'team template versions are immutable');
END;

-- New and merged plan notes reach clients as 'plan_notes.changed' events,
-- written in the same transaction as the note. Bulk re-application paths set
-- write_context.applying to 1 and stay silent.
--
-- The event id must be the same in the column and in the envelope, and
-- uuid7() gives a new value on every evaluation: the row is inserted first and
-- its envelope built from the stored event_id. The envelope carries the empty
-- text for a note whose plan is unknown, so readers that decode thread_id as
-- text never meet a null.
CREATE TRIGGER plan_notes_changed_insert
AFTER INSERT ON plan_notes
WHEN (SELECT applying FROM write_context) = 0
BEGIN
  INSERT INTO events(event_id, thread_id, run_id, seq, type, envelope, occurred_at)
  VALUES ('plan-note:' || uuid7(), (SELECT thread_id FROM agent_plans WHERE id = NEW.plan_id),
          NULL, 0, 'plan_notes.changed', '{}', now());
  UPDATE events
  SET envelope = json_object(
        'schema_version', 1,
        'event_id', event_id,
        'seq', 0,
        'stream_epoch', 0,
        'run_id', '',
        'thread_id', coalesce(thread_id, ''),
        'project_id', NEW.project_id,
        'occurred_at', now(),
        'type', 'plan_notes.changed',
        'payload', json_object(
          'project_id', NEW.project_id,
          'plan_id', NEW.plan_id,
          'note_ids', json_array(NEW.id),
          'merged', json(CASE WHEN NEW.merged_at IS NOT NULL THEN 'true' ELSE 'false' END)))
  WHERE cursor = last_insert_rowid() AND type = 'plan_notes.changed' AND envelope = '{}';
END;

CREATE TRIGGER plan_notes_changed_update
AFTER UPDATE OF merged_at ON plan_notes
WHEN (SELECT applying FROM write_context) = 0
  AND OLD.merged_at IS NULL AND NEW.merged_at IS NOT NULL
BEGIN
  INSERT INTO events(event_id, thread_id, run_id, seq, type, envelope, occurred_at)
  VALUES ('plan-note:' || uuid7(), (SELECT thread_id FROM agent_plans WHERE id = NEW.plan_id),
          NULL, 0, 'plan_notes.changed', '{}', now());
  UPDATE events
  SET envelope = json_object(
        'schema_version', 1,
        'event_id', event_id,
        'seq', 0,
        'stream_epoch', 0,
        'run_id', '',
        'thread_id', coalesce(thread_id, ''),
        'project_id', NEW.project_id,
        'occurred_at', now(),
        'type', 'plan_notes.changed',
        'payload', json_object(
          'project_id', NEW.project_id,
          'plan_id', NEW.plan_id,
          'note_ids', json_array(NEW.id),
          'merged', json('true')))
  WHERE cursor = last_insert_rowid() AND type = 'plan_notes.changed' AND envelope = '{}';
END;

-- Full-text tables of memories, chat turns and plan notes: id is stored but
-- not indexed, body holds the folded words of the source text. Insert,
-- update and delete triggers keep one row per source row.
CREATE VIRTUAL TABLE memories_fts USING fts5(
  id UNINDEXED, body,
  tokenize = 'unicode61 remove_diacritics 0', prefix = '2 3 4 5');

CREATE TRIGGER memories_fts_insert AFTER INSERT ON memories
BEGIN
  INSERT INTO memories_fts(id, body) VALUES (NEW.id, fts_body(NEW.text));
END;

CREATE TRIGGER memories_fts_update AFTER UPDATE OF id, text ON memories
BEGIN
  DELETE FROM memories_fts WHERE id = OLD.id;
  INSERT INTO memories_fts(id, body) VALUES (NEW.id, fts_body(NEW.text));
END;

CREATE TRIGGER memories_fts_delete AFTER DELETE ON memories
BEGIN
  DELETE FROM memories_fts WHERE id = OLD.id;
END;

CREATE VIRTUAL TABLE run_texts_fts USING fts5(
  id UNINDEXED, body,
  tokenize = 'unicode61 remove_diacritics 0', prefix = '2 3 4 5');

CREATE TRIGGER run_texts_fts_insert AFTER INSERT ON run_texts
BEGIN
  INSERT INTO run_texts_fts(id, body) VALUES (NEW.run_id, fts_body(NEW.user_text || ' ' || NEW.assistant_text));
END;

CREATE TRIGGER run_texts_fts_update AFTER UPDATE OF run_id, user_text, assistant_text ON run_texts
BEGIN
  DELETE FROM run_texts_fts WHERE id = OLD.run_id;
  INSERT INTO run_texts_fts(id, body) VALUES (NEW.run_id, fts_body(NEW.user_text || ' ' || NEW.assistant_text));
END;

CREATE TRIGGER run_texts_fts_delete AFTER DELETE ON run_texts
BEGIN
  DELETE FROM run_texts_fts WHERE id = OLD.run_id;
END;

CREATE VIRTUAL TABLE plan_notes_fts USING fts5(
  id UNINDEXED, body,
  tokenize = 'unicode61 remove_diacritics 0', prefix = '2 3 4 5');

CREATE TRIGGER plan_notes_fts_insert AFTER INSERT ON plan_notes
BEGIN
  INSERT INTO plan_notes_fts(id, body) VALUES (NEW.id, fts_body(NEW.title || ' ' || NEW.summary));
END;

CREATE TRIGGER plan_notes_fts_update AFTER UPDATE OF id, title, summary ON plan_notes
BEGIN
  DELETE FROM plan_notes_fts WHERE id = OLD.id;
  INSERT INTO plan_notes_fts(id, body) VALUES (NEW.id, fts_body(NEW.title || ' ' || NEW.summary));
END;

CREATE TRIGGER plan_notes_fts_delete AFTER DELETE ON plan_notes
BEGIN
  DELETE FROM plan_notes_fts WHERE id = OLD.id;
END;
