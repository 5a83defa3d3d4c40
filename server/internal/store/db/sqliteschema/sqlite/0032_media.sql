-- Media generation: accounts with generation services (credentials in the
-- keychain), the monthly spending cap, paid generation jobs and the media
-- library. 9007199254740991 is the largest integer a JSON number carries exactly.

CREATE TABLE gen_accounts (
  id TEXT NOT NULL PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  provider TEXT NOT NULL,
  label TEXT NOT NULL CHECK (length(trim(label)) BETWEEN 1 AND 100),
  status TEXT NOT NULL CHECK (status IN ('ok', 'expired', 'revoked')),
  created_at TIMESTAMP NOT NULL,
  updated_at TIMESTAMP NOT NULL,
  UNIQUE (project_id, provider)
);

CREATE TABLE gen_settings (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  monthly_cap_cents INTEGER NOT NULL CHECK (monthly_cap_cents BETWEEN 0 AND 9007199254740991)
);

INSERT INTO gen_settings(id, monthly_cap_cents) VALUES (1, 2500);

-- The job document must always agree with the id, project and status columns,
-- so every status change rewrites both.
CREATE TABLE gen_jobs (
  id TEXT NOT NULL PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  video_id TEXT NOT NULL DEFAULT '',
  account_id TEXT NOT NULL,
  document TEXT NOT NULL CHECK (json_valid(document)),
  status TEXT NOT NULL CHECK (status IN ('needs_approval', 'queued', 'running', 'done', 'failed', 'canceled')),
  cost_cents INTEGER NOT NULL DEFAULT 0 CHECK (cost_cents >= 0),
  context TEXT NOT NULL CHECK (json_valid(context)),
  remote_id TEXT NOT NULL DEFAULT '',
  cancel_requested INTEGER NOT NULL DEFAULT 0 CHECK (cancel_requested IN (0, 1)),
  created_at TIMESTAMP NOT NULL,
  updated_at TIMESTAMP NOT NULL,
  finished_at TIMESTAMP,
  CHECK (json_extract(document, '$.id') = id
     AND json_extract(document, '$.project_id') = project_id
     AND json_extract(document, '$.status') = status)
);

CREATE INDEX gen_jobs_pending ON gen_jobs(status) WHERE status IN ('queued', 'running');
CREATE INDEX gen_jobs_month ON gen_jobs(finished_at, cost_cents);
CREATE INDEX gen_jobs_video ON gen_jobs(project_id, video_id, created_at);

CREATE TABLE media_assets (
  id TEXT NOT NULL PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('video', 'image', 'audio')),
  source TEXT NOT NULL CHECK (source IN ('generated', 'uploaded', 'product', 'render')),
  path TEXT NOT NULL,
  duration_ms INTEGER CHECK (duration_ms > 0),
  width INTEGER CHECK (width > 0),
  height INTEGER CHECK (height > 0),
  job_id TEXT UNIQUE REFERENCES gen_jobs(id),
  created_at TIMESTAMP NOT NULL
);

CREATE INDEX media_assets_project ON media_assets(project_id, created_at);
