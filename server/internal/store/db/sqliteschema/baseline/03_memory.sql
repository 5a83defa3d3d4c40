-- Project memory: the records, their revision history, the link graph with
-- the scopes whose links are stale, deliveries into runs, what was already
-- sent into provider sessions and the capture marker of chat threads. Later
-- migrations add columns and tables; the triggers live in triggers/ and in
-- the migrations that change them.

CREATE TABLE memories (
  id TEXT NOT NULL DEFAULT (uuid7()) CONSTRAINT memories_pkey PRIMARY KEY,
  scope TEXT NOT NULL CONSTRAINT memories_scope_check CHECK (scope IN ('global', 'project')),
  project_id TEXT CONSTRAINT memories_project_id_fkey REFERENCES projects(id),
  kind TEXT NOT NULL CONSTRAINT memories_kind_check CHECK (kind IN ('rule', 'decision', 'fact', 'preference', 'procedure')),
  text TEXT NOT NULL CONSTRAINT memories_text_check CHECK (text <> ''),
  status TEXT NOT NULL DEFAULT 'verified'
    CONSTRAINT memories_status_check CHECK (status IN ('proposed', 'auto', 'verified', 'superseded', 'archived')),
  pinned INTEGER NOT NULL DEFAULT 0 CONSTRAINT memories_pinned_check CHECK (pinned IN (0, 1)),
  source_thread_id TEXT,
  source_run_id TEXT,
  created_at TIMESTAMP NOT NULL DEFAULT (now()),
  updated_at TIMESTAMP NOT NULL DEFAULT (now()),
  used_count INTEGER NOT NULL DEFAULT 0,
  superseded_by TEXT CONSTRAINT memories_superseded_by_fkey REFERENCES memories(id) ON DELETE SET NULL,
  tokens TEXT GENERATED ALWAYS AS (fts_tokens(text)) STORED,
  last_used_at TIMESTAMP,
  revision INTEGER NOT NULL DEFAULT 1,
  quote TEXT,
  stated_by TEXT CONSTRAINT memories_stated_by_check CHECK (stated_by IN ('user', 'assistant')),
  origin TEXT NOT NULL DEFAULT 'user' CONSTRAINT memories_origin_check CHECK (origin IN ('user', 'auto', 'suggest')),
  previous_status TEXT
    CONSTRAINT memories_previous_status_check CHECK (previous_status IN ('verified', 'auto', 'proposed', 'archived')),
  reinforced_count INTEGER NOT NULL DEFAULT 0,
  last_seen_at TIMESTAMP,
  procedure_purpose TEXT CONSTRAINT memories_procedure_purpose_check CHECK (procedure_purpose IN ('verify', 'setup')),
  -- A global record belongs to no project; a project record to exactly one.
  CONSTRAINT memories_check CHECK ((scope = 'global') = (project_id IS NULL))
);

CREATE INDEX memories_project ON memories(project_id);
-- One active and one proposed procedure per project and purpose. Procedures
-- without a purpose and global ones are not limited: NULLs never collide.
CREATE UNIQUE INDEX memory_procedure_active ON memories(project_id, procedure_purpose)
  WHERE kind = 'procedure' AND status IN ('auto', 'verified');
CREATE UNIQUE INDEX memory_procedure_proposed ON memories(project_id, procedure_purpose)
  WHERE kind = 'procedure' AND status = 'proposed';

CREATE TABLE memory_revisions (
  memory_id TEXT NOT NULL REFERENCES memories(id) ON DELETE CASCADE,
  revision INTEGER NOT NULL,
  text TEXT,
  kind TEXT,
  status TEXT,
  changed_at TIMESTAMP DEFAULT (now()),
  CONSTRAINT memory_revisions_pkey PRIMARY KEY (memory_id, revision)
);

CREATE TABLE memory_links (
  id INTEGER NOT NULL PRIMARY KEY,
  from_memory TEXT NOT NULL REFERENCES memories(id) ON DELETE CASCADE,
  to_type TEXT NOT NULL
    CONSTRAINT memory_links_to_type_check CHECK (to_type IN ('memory', 'path', 'plan', 'task', 'commit', 'note', 'role', 'thread', 'run')),
  to_ref TEXT NOT NULL,
  relation TEXT NOT NULL,
  origin TEXT NOT NULL CONSTRAINT memory_links_origin_check CHECK (origin IN ('user', 'auto', 'model', 'system')),
  weight REAL NOT NULL DEFAULT 1,
  created_at TIMESTAMP NOT NULL DEFAULT (now()),
  -- The target record, so that deleting it deletes the link.
  to_memory TEXT GENERATED ALWAYS AS (CASE WHEN to_type = 'memory' THEN to_ref END) STORED
    REFERENCES memories(id) ON DELETE CASCADE,
  sync_id TEXT NOT NULL DEFAULT (uuid7()),
  CONSTRAINT memory_links_from_memory_to_type_to_ref_relation_key UNIQUE (from_memory, to_type, to_ref, relation)
);

CREATE INDEX memory_links_memory_target ON memory_links(to_memory);
CREATE INDEX memory_links_target ON memory_links(to_type, to_ref);
CREATE UNIQUE INDEX memory_links_sync_id ON memory_links(sync_id);

-- Scopes (a project id, or '' for global records) whose links must be recomputed.
CREATE TABLE memory_link_changes (
  scope_key TEXT NOT NULL PRIMARY KEY
);

-- Records delivered to a run: in its context (once per run) or as a search
-- result (an impression, not evidence of use).
CREATE TABLE memory_uses (
  memory_id TEXT NOT NULL REFERENCES memories(id) ON DELETE CASCADE,
  run_id TEXT NOT NULL,
  thread_id TEXT NOT NULL,
  role TEXT,
  reason TEXT NOT NULL,
  revision INTEGER NOT NULL,
  kind TEXT NOT NULL CONSTRAINT memory_uses_kind_check CHECK (kind IN ('context', 'search')),
  at TIMESTAMP NOT NULL DEFAULT (now())
);

CREATE UNIQUE INDEX memory_uses_context_run ON memory_uses(memory_id, run_id) WHERE kind = 'context';
CREATE INDEX memory_uses_memory_at ON memory_uses(memory_id, at);

-- What was already sent into one provider session of a thread.
CREATE TABLE memory_session_sent (
  thread_id TEXT NOT NULL REFERENCES threads(id),
  provider TEXT NOT NULL,
  provider_session_id TEXT NOT NULL,
  runs INTEGER NOT NULL DEFAULT 0,
  records TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(records)),
  CONSTRAINT memory_session_sent_pkey PRIMARY KEY (thread_id, provider, provider_session_id)
);

-- The provider session each run belonged to.
CREATE TABLE memory_session_runs (
  run_id TEXT NOT NULL PRIMARY KEY REFERENCES runs(id),
  provider_session_id TEXT NOT NULL
);

-- The capture marker of a chat thread; writers only move it forward.
CREATE TABLE memory_state (
  thread_id TEXT NOT NULL PRIMARY KEY REFERENCES threads(id),
  marker TIMESTAMP NOT NULL
);
