-- Video projects with their JSON timeline and numbered versions.

CREATE TABLE video_projects (
  id TEXT NOT NULL PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  thread_id TEXT REFERENCES threads(id) ON DELETE SET NULL,
  title TEXT NOT NULL CHECK (length(trim(title)) > 0),
  timeline TEXT NOT NULL CHECK (json_valid(timeline) AND json_type(timeline) = 'object'),
  version INTEGER NOT NULL CHECK (version BETWEEN 1 AND 9007199254740991),
  created_at TIMESTAMP NOT NULL,
  updated_at TIMESTAMP NOT NULL
);

CREATE INDEX video_projects_project ON video_projects(project_id, created_at, id);

CREATE TABLE video_versions (
  video_id TEXT NOT NULL REFERENCES video_projects(id) ON DELETE CASCADE,
  n INTEGER NOT NULL CHECK (n BETWEEN 1 AND 9007199254740991),
  author TEXT NOT NULL CHECK (author IN ('agent', 'user')),
  summary TEXT NOT NULL,
  ops TEXT NOT NULL CHECK (json_valid(ops) AND json_type(ops) = 'array'),
  job_id TEXT,
  cost_cents INTEGER NOT NULL CHECK (cost_cents BETWEEN 0 AND 9007199254740991),
  snapshot TEXT NOT NULL CHECK (json_valid(snapshot) AND json_type(snapshot) = 'object'),
  created_at TIMESTAMP NOT NULL,
  PRIMARY KEY (video_id, n)
);
