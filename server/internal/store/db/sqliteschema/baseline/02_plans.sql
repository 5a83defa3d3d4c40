-- Plans of the lead agent, their revisions and work state, tasks with their
-- history, test baselines, member sessions, plan notes and plan messages.

CREATE TABLE agent_plans (
  id TEXT NOT NULL CONSTRAINT agent_plans_pkey PRIMARY KEY,
  thread_id TEXT NOT NULL REFERENCES threads(id),
  project_id TEXT NOT NULL REFERENCES projects(id),
  status TEXT NOT NULL CONSTRAINT agent_plans_status_check CHECK (status IN (
    'briefing', 'brief_ready', 'exploring', 'validating', 'ready', 'invalid', 'needs_decision',
    'queued', 'working', 'verified', 'blocked', 'failed', 'cancelled')),
  revision INTEGER NOT NULL DEFAULT 0,
  brief TEXT CHECK (brief IS NULL OR json_valid(brief)),
  plan TEXT CHECK (plan IS NULL OR json_valid(plan)),
  validation TEXT CHECK (validation IS NULL OR json_valid(validation)),
  team_snapshot TEXT NOT NULL CHECK (json_valid(team_snapshot)),
  base_commit TEXT,
  fix_attempts INTEGER NOT NULL DEFAULT 0,
  lead_run_id TEXT,
  error TEXT,
  created_at TIMESTAMP NOT NULL DEFAULT (now()),
  updated_at TIMESTAMP NOT NULL DEFAULT (now()),
  auto_relay INTEGER CHECK (auto_relay IN (0, 1)),
  auto_approve INTEGER CHECK (auto_approve IN (0, 1)),
  request TEXT,
  request_attachments TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(request_attachments)),
  pipeline INTEGER NOT NULL DEFAULT 2 CONSTRAINT agent_plans_pipeline_check CHECK (pipeline IN (1, 2)),
  lead_request TEXT CHECK (lead_request IS NULL OR json_valid(lead_request))
);

-- A thread has at most one plan that is not finished.
CREATE UNIQUE INDEX agent_plans_one_active ON agent_plans(thread_id) WHERE status NOT IN ('failed', 'cancelled', 'verified');

CREATE TABLE agent_plan_revisions (
  plan_id TEXT NOT NULL REFERENCES agent_plans(id) ON DELETE CASCADE,
  revision INTEGER NOT NULL,
  plan TEXT CHECK (plan IS NULL OR json_valid(plan)),
  validation TEXT NOT NULL CHECK (json_valid(validation)),
  status TEXT NOT NULL,
  created_at TIMESTAMP NOT NULL DEFAULT (now()),
  note TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (plan_id, revision)
);

CREATE TABLE agent_plan_work (
  plan_id TEXT NOT NULL PRIMARY KEY REFERENCES agent_plans(id) ON DELETE CASCADE,
  worktree TEXT NOT NULL,
  branch TEXT NOT NULL,
  git_dir TEXT NOT NULL,
  status TEXT NOT NULL CONSTRAINT agent_plan_work_status_check CHECK (status IN (
    'ready', 'queued', 'working', 'verified', 'blocked', 'failed', 'cancelled')),
  runs_used INTEGER NOT NULL DEFAULT 0,
  tokens_used INTEGER NOT NULL DEFAULT 0,
  dirty_checkout INTEGER NOT NULL DEFAULT 0 CHECK (dirty_checkout IN (0, 1)),
  decision TEXT CHECK (decision IS NULL OR json_valid(decision)),
  final_acceptance TEXT CHECK (final_acceptance IS NULL OR json_valid(final_acceptance)),
  commits TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(commits)),
  checkpoint TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(checkpoint)),
  setup_ok INTEGER NOT NULL DEFAULT 0 CHECK (setup_ok IN (0, 1)),
  repo_key TEXT NOT NULL DEFAULT '',
  base_branch TEXT NOT NULL DEFAULT '',
  merged TEXT CHECK (merged IS NULL OR json_valid(merged))
);

CREATE TABLE agent_tasks (
  plan_id TEXT NOT NULL REFERENCES agent_plans(id) ON DELETE CASCADE,
  task_id TEXT NOT NULL,
  status TEXT NOT NULL CONSTRAINT agent_tasks_status_check CHECK (status IN (
    'pending', 'queued', 'developing', 'checking', 'reviewing', 'changes_requested',
    'integrating', 'done', 'blocked', 'unverified', 'failed', 'cancelled')),
  round INTEGER NOT NULL DEFAULT 0,
  worker_id TEXT NOT NULL,
  commits TEXT NOT NULL DEFAULT '[]' CONSTRAINT agent_tasks_commits_array CHECK (json_valid(commits) AND json_type(commits) = 'array'),
  evidence TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(evidence)),
  dev_report TEXT CHECK (dev_report IS NULL OR json_valid(dev_report)),
  review TEXT CHECK (review IS NULL OR json_valid(review)),
  PRIMARY KEY (plan_id, task_id)
);

CREATE TABLE agent_task_history (
  id INTEGER NOT NULL PRIMARY KEY,
  plan_id TEXT NOT NULL,
  task_id TEXT NOT NULL,
  snapshot TEXT NOT NULL CHECK (json_valid(snapshot)),
  created_at TIMESTAMP NOT NULL DEFAULT (now()),
  sync_id TEXT NOT NULL DEFAULT (uuid7()),
  FOREIGN KEY (plan_id, task_id) REFERENCES agent_tasks(plan_id, task_id) ON DELETE CASCADE
);

CREATE INDEX agent_task_history_status_entry ON agent_task_history(plan_id, task_id, id);
CREATE UNIQUE INDEX agent_task_history_sync_id ON agent_task_history(sync_id);

CREATE TABLE agent_baselines (
  plan_id TEXT NOT NULL REFERENCES agent_plans(id) ON DELETE CASCADE,
  test_profile TEXT NOT NULL,
  result TEXT NOT NULL CHECK (json_valid(result)),
  PRIMARY KEY (plan_id, test_profile)
);

CREATE TABLE agent_sessions (
  thread_id TEXT NOT NULL REFERENCES threads(id),
  worker_id TEXT NOT NULL,
  provider TEXT NOT NULL,
  provider_session_id TEXT NOT NULL,
  task_id TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (thread_id, worker_id, task_id)
);

CREATE TABLE plan_notes (
  id INTEGER NOT NULL PRIMARY KEY,
  plan_id TEXT REFERENCES agent_plans(id) ON DELETE CASCADE,
  project_id TEXT NOT NULL,
  task_id TEXT NOT NULL,
  branch TEXT NOT NULL,
  base_branch TEXT NOT NULL,
  title TEXT NOT NULL,
  summary TEXT NOT NULL,
  review TEXT NOT NULL,
  commit_sha TEXT NOT NULL,
  created_at TIMESTAMP DEFAULT (now()),
  merged_at TIMESTAMP,
  merged_at_commit TEXT,
  changed_files TEXT NOT NULL DEFAULT '[]' CONSTRAINT plan_notes_changed_files_array CHECK (json_valid(changed_files) AND json_type(changed_files) = 'array'),
  procedure_commands TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(procedure_commands)),
  tokens TEXT GENERATED ALWAYS AS (fts_tokens(title || ' ' || summary)) STORED,
  sync_id TEXT NOT NULL DEFAULT (uuid7()),
  CONSTRAINT plan_notes_plan_id_task_id_key UNIQUE (plan_id, task_id)
);

CREATE INDEX plan_notes_project_merged ON plan_notes(project_id, merged_at);
CREATE UNIQUE INDEX plan_notes_sync_id ON plan_notes(sync_id);

CREATE TABLE plan_messages (
  id INTEGER NOT NULL PRIMARY KEY,
  plan_id TEXT NOT NULL REFERENCES agent_plans(id) ON DELETE CASCADE,
  to_target TEXT NOT NULL,
  text TEXT NOT NULL CONSTRAINT plan_messages_text_check CHECK (length(trim(text)) BETWEEN 1 AND 8000),
  created_at TIMESTAMP NOT NULL DEFAULT (now()),
  status TEXT NOT NULL CONSTRAINT plan_messages_status_check CHECK (status IN ('queued', 'delivered', 'triaging', 'routed')),
  delivered_run_id TEXT,
  delivered_at TIMESTAMP,
  route TEXT CHECK (route IS NULL OR json_valid(route)),
  attachments TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(attachments)),
  sync_id TEXT NOT NULL DEFAULT (uuid7())
);

CREATE INDEX plan_messages_plan_id ON plan_messages(plan_id, id);
CREATE UNIQUE INDEX plan_messages_sync_id ON plan_messages(sync_id);
