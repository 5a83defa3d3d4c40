-- History of HTTP API test runs.

CREATE TABLE api_runs (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  test_key TEXT NOT NULL,
  env TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('pass', 'fail', 'error', 'skip')),
  started_at TIMESTAMP NOT NULL,
  result TEXT NOT NULL CHECK (json_valid(result))
);

CREATE INDEX api_runs_history ON api_runs(project_id, test_key, env, started_at DESC, id DESC);
