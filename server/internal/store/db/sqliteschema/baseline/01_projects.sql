-- Projects, conversation threads, agent runs, provider sessions, run texts
-- and the event log that refers to them.

CREATE TABLE projects (
  id TEXT NOT NULL CONSTRAINT projects_pkey PRIMARY KEY,
  name TEXT NOT NULL,
  created_at TIMESTAMP NOT NULL DEFAULT (now()),
  path TEXT CONSTRAINT projects_path_key UNIQUE,
  hue INTEGER,
  position INTEGER NOT NULL DEFAULT 0,
  provider TEXT NOT NULL DEFAULT '',
  model TEXT NOT NULL DEFAULT '',
  effort TEXT NOT NULL DEFAULT '',
  removed_at TIMESTAMP,
  kind TEXT NOT NULL DEFAULT 'folder' CONSTRAINT projects_kind_check CHECK (kind IN ('folder', 'drafts')),
  gate_command TEXT,
  setup_command TEXT CONSTRAINT projects_setup_command_check CHECK (length(setup_command) <= 500),
  baseline_mode TEXT NOT NULL DEFAULT 'run' CONSTRAINT projects_baseline_mode_check CHECK (baseline_mode IN ('run', 'assume')),
  check_timeout_minutes INTEGER NOT NULL DEFAULT 10 CONSTRAINT projects_check_timeout_minutes_check CHECK (check_timeout_minutes BETWEEN 1 AND 180),
  auto_relay INTEGER NOT NULL DEFAULT 1 CHECK (auto_relay IN (0, 1)),
  auto_approve INTEGER NOT NULL DEFAULT 0 CHECK (auto_approve IN (0, 1)),
  gate_command_off INTEGER NOT NULL DEFAULT 0 CHECK (gate_command_off IN (0, 1)),
  setup_command_off INTEGER NOT NULL DEFAULT 0 CHECK (setup_command_off IN (0, 1))
);

CREATE TABLE threads (
  id TEXT NOT NULL CONSTRAINT threads_pkey PRIMARY KEY,
  project_id TEXT NOT NULL CONSTRAINT threads_project_id_fkey REFERENCES projects(id),
  provider TEXT NOT NULL,
  model TEXT NOT NULL DEFAULT '',
  effort TEXT NOT NULL DEFAULT '',
  queue TEXT CHECK (queue IS NULL OR json_valid(queue)),
  created_at TIMESTAMP NOT NULL DEFAULT (now()),
  updated_at TIMESTAMP NOT NULL DEFAULT (now()),
  title TEXT NOT NULL DEFAULT '',
  archived_at TIMESTAMP,
  seen_cursor INTEGER NOT NULL DEFAULT 0,
  access TEXT NOT NULL DEFAULT 'full' CONSTRAINT threads_access_check CHECK (access IN ('ask', 'auto', 'full')),
  move_handover INTEGER NOT NULL DEFAULT 0 CHECK (move_handover IN (0, 1)),
  kind TEXT NOT NULL DEFAULT 'chat' CONSTRAINT threads_kind_check CHECK (kind IN ('chat', 'agent')),
  source_thread_id TEXT CONSTRAINT threads_source_thread_id_fkey REFERENCES threads(id)
);

CREATE INDEX threads_project ON threads(project_id);
CREATE INDEX threads_source_thread ON threads(source_thread_id) WHERE source_thread_id IS NOT NULL;

CREATE TABLE runs (
  id TEXT NOT NULL CONSTRAINT runs_pkey PRIMARY KEY,
  thread_id TEXT NOT NULL CONSTRAINT runs_thread_id_fkey REFERENCES threads(id),
  client_request_id TEXT NOT NULL CONSTRAINT runs_client_request_id_key UNIQUE,
  provider TEXT NOT NULL,
  outcome TEXT,
  created_at TIMESTAMP NOT NULL DEFAULT (now()),
  ended_at TIMESTAMP,
  actor_role TEXT,
  plan_id TEXT,
  task_id TEXT,
  runtime TEXT CHECK (runtime IS NULL OR json_valid(runtime))
);

-- At most one open run per plan task: a second claim fails here, and the run
-- store recognises the failure by this index's name.
CREATE UNIQUE INDEX runs_one_active_task ON runs(plan_id, task_id) WHERE ended_at IS NULL AND task_id IS NOT NULL;
CREATE INDEX runs_open ON runs(id) WHERE ended_at IS NULL;

CREATE TABLE provider_sessions (
  thread_id TEXT NOT NULL REFERENCES threads(id),
  provider TEXT NOT NULL,
  session_id TEXT NOT NULL,
  CONSTRAINT provider_sessions_pkey PRIMARY KEY (thread_id, provider)
);

CREATE TABLE run_texts (
  run_id TEXT NOT NULL CONSTRAINT run_texts_pkey PRIMARY KEY REFERENCES runs(id),
  thread_id TEXT NOT NULL REFERENCES threads(id),
  project_id TEXT NOT NULL,
  user_text TEXT NOT NULL,
  assistant_text TEXT NOT NULL,
  created_at TIMESTAMP NOT NULL,
  tokens TEXT GENERATED ALWAYS AS (fts_tokens(user_text || ' ' || assistant_text)) STORED
);

CREATE INDEX run_texts_thread ON run_texts(thread_id, created_at);

-- The event log. cursor is the server cursor: AUTOINCREMENT keeps it strictly
-- increasing and never reused, even after the highest rows are deleted.
CREATE TABLE events (
  cursor INTEGER PRIMARY KEY AUTOINCREMENT,
  event_id TEXT NOT NULL CONSTRAINT events_event_id_key UNIQUE,
  thread_id TEXT CONSTRAINT events_thread_id_fkey REFERENCES threads(id),
  run_id TEXT CONSTRAINT events_run_id_fkey REFERENCES runs(id),
  seq INTEGER NOT NULL,
  type TEXT NOT NULL,
  envelope TEXT NOT NULL CHECK (json_valid(envelope)),
  occurred_at TIMESTAMP NOT NULL
);

CREATE INDEX events_run ON events(run_id);
CREATE INDEX events_thread ON events(thread_id, cursor);
