-- Memory safety: where a record came from, what the user deleted (so capture
-- does not bring it back), the runs that stated a record again, agents' tool
-- writes for rate checks, and the guards that keep secrets out of memory and
-- keep automatic writers off the records the user owns.

ALTER TABLE memories ADD COLUMN source_kind TEXT NOT NULL DEFAULT ''
  CONSTRAINT memories_source_kind_check CHECK (source_kind IN ('', 'terminal', 'external'));

-- Records taken from a terminal log carry their source in the quote.
UPDATE memories SET source_kind = 'terminal'
WHERE quote LIKE 'terminal · %' AND stated_by = 'assistant';

CREATE TABLE memory_tombstones (
  scope_key TEXT NOT NULL,
  text_hash TEXT NOT NULL,
  tokens TEXT NOT NULL,
  deleted_at TIMESTAMP NOT NULL DEFAULT (now()),
  CONSTRAINT memory_tombstones_pkey PRIMARY KEY (scope_key, text_hash)
);

CREATE TABLE memory_reinforcements (
  memory_id TEXT NOT NULL REFERENCES memories(id) ON DELETE CASCADE,
  source_run TEXT NOT NULL,
  CONSTRAINT memory_reinforcements_pkey PRIMARY KEY (memory_id, source_run)
);

CREATE TABLE memory_tool_writes (
  thread_id TEXT NOT NULL REFERENCES threads(id) ON DELETE CASCADE,
  at TIMESTAMP NOT NULL DEFAULT (now())
);

CREATE INDEX memory_tool_writes_thread_at ON memory_tool_writes(thread_id, at);

-- A secret never reaches a record's text or quote, nor a revision. A NULL
-- quote never counts.
CREATE TRIGGER memory_secret_insert
BEFORE INSERT ON memories
WHEN memory_has_secret(NEW.text) = 1 OR coalesce(memory_has_secret(NEW.quote), 0) = 1
BEGIN
  SELECT RAISE(ABORT, 'memory_secret_detected');
END;

CREATE TRIGGER memory_secret_update
BEFORE UPDATE OF text, quote ON memories
WHEN memory_has_secret(NEW.text) = 1 OR coalesce(memory_has_secret(NEW.quote), 0) = 1
BEGIN
  SELECT RAISE(ABORT, 'memory_secret_detected');
END;

CREATE TRIGGER memory_revision_secret
BEFORE INSERT ON memory_revisions
WHEN coalesce(memory_has_secret(NEW.text), 0) = 1
BEGIN
  SELECT RAISE(ABORT, 'memory_secret_detected');
END;

-- What the user stated, created or verified is theirs: an automatic writer
-- may count uses and refresh derived columns, but may not change what the
-- record says or where it stands, nor delete it.
CREATE TRIGGER memory_protect_update
BEFORE UPDATE ON memories
WHEN (SELECT source FROM write_context) IN ('auto', 'suggest')
  AND (OLD.stated_by = 'user' OR OLD.origin = 'user' OR OLD.status = 'verified')
  AND (NEW.text IS NOT OLD.text OR NEW.kind IS NOT OLD.kind OR NEW.status IS NOT OLD.status
       OR NEW.superseded_by IS NOT OLD.superseded_by OR NEW.pinned IS NOT OLD.pinned
       OR NEW.origin IS NOT OLD.origin OR NEW.stated_by IS NOT OLD.stated_by
       OR NEW.scope IS NOT OLD.scope OR NEW.project_id IS NOT OLD.project_id
       OR NEW.quote IS NOT OLD.quote OR NEW.source_kind IS NOT OLD.source_kind
       OR NEW.reinforced_count IS NOT OLD.reinforced_count OR NEW.last_seen_at IS NOT OLD.last_seen_at)
BEGIN
  SELECT RAISE(ABORT, 'memory_source_protected');
END;

CREATE TRIGGER memory_protect_delete
BEFORE DELETE ON memories
WHEN (SELECT source FROM write_context) IN ('auto', 'suggest')
  AND (OLD.stated_by = 'user' OR OLD.origin = 'user' OR OLD.status = 'verified')
BEGIN
  SELECT RAISE(ABORT, 'memory_source_protected');
END;

-- A text the user deleted stays deleted in its scope: capture checks the
-- tombstones. Deleting the same text again only refreshes the time.
CREATE TRIGGER memory_user_deleted
AFTER DELETE ON memories
WHEN (SELECT source FROM write_context) = 'user' AND (SELECT applying FROM write_context) = 0
BEGIN
  INSERT INTO memory_tombstones(scope_key, text_hash, tokens)
  VALUES (coalesce(OLD.project_id, ''), memory_fingerprint(OLD.text), coalesce(OLD.tokens, ''))
  ON CONFLICT (scope_key, text_hash) DO UPDATE SET deleted_at = now();
END;
