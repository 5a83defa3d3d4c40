-- Projects marked as brands: a project is a brand exactly when it has a row here.

CREATE TABLE brand_projects (
  project_id TEXT NOT NULL PRIMARY KEY REFERENCES projects(id) ON DELETE CASCADE,
  created_at TIMESTAMP NOT NULL DEFAULT (now())
);
