-- A flow run the person stopped is kept with status 'cancelled'. SQLite
-- changes a CHECK only by rebuilding the table; every row is kept. No other
-- table refers to this one.

ALTER TABLE flow_runs RENAME TO flow_runs_before_cancelled;

CREATE TABLE flow_runs (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  flow_file TEXT NOT NULL,
  content_hash TEXT NOT NULL,
  platform TEXT NOT NULL CHECK (platform IN ('web', 'ios', 'android')),
  device_id TEXT NOT NULL,
  started_at TIMESTAMP NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('running', 'passed', 'failed', 'awaiting_judgement', 'cancelled')),
  result TEXT NOT NULL CHECK (json_valid(result))
);

INSERT INTO flow_runs(id, project_id, flow_file, content_hash, platform, device_id, started_at, status, result)
SELECT id, project_id, flow_file, content_hash, platform, device_id, started_at, status, result
FROM flow_runs_before_cancelled;

DROP TABLE flow_runs_before_cancelled;

CREATE INDEX flow_runs_history ON flow_runs(project_id, flow_file, platform, started_at DESC, id DESC);
