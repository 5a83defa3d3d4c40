-- Staff agents: the user's long-lived agents, their scheduled runs, the
-- notices they leave and the API request templates of their project.

CREATE TABLE staff_agents (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  name TEXT NOT NULL CHECK (length(name) BETWEEN 1 AND 80),
  avatar TEXT NOT NULL DEFAULT '',
  instructions TEXT NOT NULL DEFAULT '' CHECK (length(instructions) <= 20000),
  provider TEXT NOT NULL,
  model TEXT NOT NULL DEFAULT '',
  effort TEXT NOT NULL DEFAULT '',
  permission TEXT NOT NULL DEFAULT 'edits' CHECK (permission IN ('read_only', 'ask', 'edits', 'approve', 'full')),
  tools TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(tools)),
  plugins TEXT NOT NULL DEFAULT '"all"' CHECK (json_valid(plugins)),
  api_templates TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(api_templates)),
  outputs TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(outputs)),
  own_skills TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(own_skills) AND length(own_skills) <= 200000),
  schedule TEXT NOT NULL DEFAULT '{"kind":"manual"}' CHECK (json_valid(schedule)),
  missed TEXT NOT NULL DEFAULT 'catch_up' CHECK (missed IN ('catch_up', 'skip', 'notify')),
  max_runs_per_day INTEGER NOT NULL DEFAULT 24 CHECK (max_runs_per_day BETWEEN 1 AND 96),
  max_minutes INTEGER NOT NULL DEFAULT 20 CHECK (max_minutes BETWEEN 1 AND 120),
  enabled INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0, 1)),
  chat_thread_id TEXT,
  created_at TIMESTAMP NOT NULL DEFAULT (now()),
  updated_at TIMESTAMP NOT NULL DEFAULT (now())
);

CREATE INDEX staff_agents_project ON staff_agents(project_id);

CREATE TABLE staff_runs (
  id TEXT PRIMARY KEY,
  agent_id TEXT NOT NULL REFERENCES staff_agents(id) ON DELETE CASCADE,
  slot TIMESTAMP NOT NULL,
  trigger TEXT NOT NULL CHECK (trigger IN ('schedule', 'catch_up', 'manual')),
  status TEXT NOT NULL CHECK (status IN ('claimed', 'running', 'done', 'failed', 'skipped', 'deferred', 'blocked', 'needs_attention')),
  reason TEXT NOT NULL DEFAULT '',
  thread_id TEXT,
  run_id TEXT,
  retry_at TIMESTAMP,
  created_at TIMESTAMP NOT NULL DEFAULT (now()),
  ended_at TIMESTAMP,
  seen_at TIMESTAMP,
  report TEXT CHECK (length(report) <= 262144),
  UNIQUE (agent_id, slot)
);

CREATE INDEX staff_runs_status ON staff_runs(status) WHERE status IN ('claimed', 'running', 'deferred');

CREATE TABLE staff_notices (
  id TEXT PRIMARY KEY,
  agent_id TEXT NOT NULL REFERENCES staff_agents(id) ON DELETE CASCADE,
  run_id TEXT REFERENCES staff_runs(id) ON DELETE SET NULL,
  title TEXT NOT NULL CHECK (length(title) BETWEEN 1 AND 200),
  body TEXT NOT NULL DEFAULT '' CHECK (length(body) <= 4000),
  created_at TIMESTAMP NOT NULL DEFAULT (now()),
  seen_at TIMESTAMP
);

CREATE INDEX staff_notices_agent ON staff_notices(agent_id, created_at);

-- A template's secret lives in the keychain under the template id, never here.
CREATE TABLE staff_api_templates (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  name TEXT NOT NULL CHECK (length(name) BETWEEN 1 AND 60),
  description TEXT NOT NULL DEFAULT '' CHECK (length(description) <= 2000),
  method TEXT NOT NULL CHECK (method IN ('GET', 'POST', 'PUT', 'PATCH', 'DELETE')),
  url TEXT NOT NULL CHECK (length(url) <= 2000),
  headers TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(headers)),
  body TEXT NOT NULL DEFAULT '' CHECK (length(body) <= 20000),
  params TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(params)),
  secret_header TEXT NOT NULL DEFAULT '',
  has_secret INTEGER NOT NULL DEFAULT 0 CHECK (has_secret IN (0, 1)),
  created_at TIMESTAMP NOT NULL DEFAULT (now()),
  UNIQUE (project_id, name)
);

-- A plain marker without a foreign key: the thread keeps it after the agent is deleted.
ALTER TABLE threads ADD COLUMN staff_agent_id TEXT;
