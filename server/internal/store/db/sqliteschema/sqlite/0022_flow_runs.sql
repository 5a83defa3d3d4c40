-- History of UI test flow runs.

CREATE TABLE flow_runs (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  flow_file TEXT NOT NULL,
  content_hash TEXT NOT NULL,
  platform TEXT NOT NULL CHECK (platform IN ('web', 'ios', 'android')),
  device_id TEXT NOT NULL,
  started_at TIMESTAMP NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('running', 'passed', 'failed', 'awaiting_judgement')),
  result TEXT NOT NULL CHECK (json_valid(result))
);

CREATE INDEX flow_runs_history ON flow_runs(project_id, flow_file, platform, started_at DESC, id DESC);
