-- Team templates with their immutable versions, and each project's own team.

CREATE TABLE team_templates (
  id TEXT NOT NULL CONSTRAINT team_templates_pkey PRIMARY KEY,
  name TEXT NOT NULL,
  is_default INTEGER NOT NULL DEFAULT 0 CHECK (is_default IN (0, 1)),
  current_version INTEGER NOT NULL DEFAULT 1,
  created_at TIMESTAMP NOT NULL DEFAULT (now()),
  updated_at TIMESTAMP NOT NULL DEFAULT (now())
);

-- At most one template is the default.
CREATE UNIQUE INDEX team_templates_one_default ON team_templates(is_default) WHERE is_default = 1;

CREATE TABLE team_template_versions (
  template_id TEXT NOT NULL REFERENCES team_templates(id) ON DELETE CASCADE,
  version INTEGER NOT NULL,
  workers TEXT NOT NULL CHECK (json_valid(workers)),
  created_at TIMESTAMP NOT NULL DEFAULT (now()),
  settings TEXT NOT NULL DEFAULT '{"fix_rounds": 2, "max_runs_per_plan": 40, "token_budget_per_plan": null}' CHECK (json_valid(settings)),
  PRIMARY KEY (template_id, version)
);

CREATE TABLE project_teams (
  project_id TEXT NOT NULL PRIMARY KEY REFERENCES projects(id),
  source_template_id TEXT REFERENCES team_templates(id) ON DELETE SET NULL,
  source_version INTEGER,
  workers TEXT NOT NULL CHECK (json_valid(workers)),
  updated_at TIMESTAMP NOT NULL DEFAULT (now()),
  settings TEXT NOT NULL DEFAULT '{"fix_rounds": 2, "max_runs_per_plan": 40, "token_budget_per_plan": null}' CHECK (json_valid(settings))
);
