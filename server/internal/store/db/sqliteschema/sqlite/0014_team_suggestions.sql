-- Team suggestion: cached suggestion jobs, dismissals and the versioned role
-- profiles applied to a project's members, recorded with each run.

ALTER TABLE runs ADD COLUMN project_profile_version INTEGER NOT NULL DEFAULT 0;
ALTER TABLE runs ADD COLUMN project_profile TEXT CHECK (project_profile IS NULL OR json_valid(project_profile));

CREATE TABLE team_suggestion_jobs (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  fingerprint TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('running', 'ready', 'failed')),
  job TEXT NOT NULL CHECK (json_valid(job)),
  input TEXT NOT NULL CHECK (json_valid(input)),
  created_at TIMESTAMP NOT NULL,
  updated_at TIMESTAMP NOT NULL,
  applied_at TIMESTAMP
);

-- At most one live job per project and evidence; a failed job does not block a new one.
CREATE UNIQUE INDEX team_suggestion_cached ON team_suggestion_jobs(project_id, fingerprint) WHERE status IN ('running', 'ready');
CREATE INDEX team_suggestion_latest ON team_suggestion_jobs(project_id, created_at DESC);

CREATE TABLE team_suggestion_dismissals (
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  fingerprint TEXT NOT NULL,
  dismissed_at TIMESTAMP NOT NULL DEFAULT (now()),
  PRIMARY KEY (project_id, fingerprint)
);

CREATE TABLE project_role_profiles (
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  worker_id TEXT NOT NULL,
  role TEXT NOT NULL,
  version INTEGER NOT NULL CHECK (version > 0),
  sections TEXT NOT NULL CHECK (json_valid(sections)),
  fingerprint TEXT NOT NULL,
  applied_at TIMESTAMP NOT NULL DEFAULT (now()),
  active INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1)),
  PRIMARY KEY (project_id, worker_id, version)
);

CREATE UNIQUE INDEX project_role_profile_active ON project_role_profiles(project_id, worker_id) WHERE active = 1;

-- A profile belongs to one member in one role: when the team no longer has a
-- member with that id and role, the profile goes inactive. Nothing turns it
-- back on; a new profile is a new version.
CREATE TRIGGER project_role_profile_removed
AFTER UPDATE OF workers ON project_teams
BEGIN
  UPDATE project_role_profiles
  SET active = 0
  WHERE project_id = NEW.project_id
    AND active = 1
    AND NOT EXISTS (
      SELECT 1 FROM json_each(NEW.workers) w
      WHERE json_extract(w.value, '$.id') = project_role_profiles.worker_id
        AND json_extract(w.value, '$.role') = project_role_profiles.role);
END;
