-- Accounts with outside services and the resources bound to projects. The
-- service tokens live in the keychain under the account id, never here.

CREATE TABLE plugin_accounts (
  id TEXT PRIMARY KEY,
  service TEXT NOT NULL,
  name TEXT NOT NULL,
  owner TEXT NOT NULL DEFAULT '',
  hint TEXT NOT NULL DEFAULT '',
  resources INTEGER NOT NULL DEFAULT 0,
  broken INTEGER NOT NULL DEFAULT 0 CHECK (broken IN (0, 1)),
  created_at TIMESTAMP NOT NULL DEFAULT (now())
);

CREATE TABLE plugin_bindings (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  account_id TEXT NOT NULL REFERENCES plugin_accounts(id) ON DELETE CASCADE,
  resource_id TEXT NOT NULL,
  resource_name TEXT NOT NULL,
  label TEXT NOT NULL DEFAULT '',
  can_write INTEGER NOT NULL DEFAULT 0 CHECK (can_write IN (0, 1)),
  created_at TIMESTAMP NOT NULL DEFAULT (now()),
  UNIQUE (project_id, account_id, resource_id)
);

CREATE INDEX plugin_bindings_project ON plugin_bindings(project_id);
