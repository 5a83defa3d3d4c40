-- The marketing side of a project: brand profile and proposed changes, the
-- budget estimate, social posts, connected social accounts and the threads
-- that belong to marketing. Account tokens live in the keychain; only the
-- name of the keychain item is stored.

CREATE TABLE brand_profiles (
  project_id TEXT NOT NULL PRIMARY KEY REFERENCES projects(id) ON DELETE CASCADE,
  profile TEXT NOT NULL CHECK (json_valid(profile)),
  competitor_agent_id TEXT,
  updated_at TIMESTAMP NOT NULL
);

CREATE TABLE brand_proposals (
  id TEXT NOT NULL PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  origin TEXT NOT NULL CHECK (origin IN ('extract', 'agent')),
  patch TEXT NOT NULL CHECK (json_valid(patch)),
  status TEXT NOT NULL CHECK (status IN ('pending', 'accepted', 'rejected')),
  thread_id TEXT,
  created_at TIMESTAMP NOT NULL,
  decided_at TIMESTAMP
);

CREATE TABLE marketing_budget (
  project_id TEXT NOT NULL PRIMARY KEY REFERENCES projects(id) ON DELETE CASCADE,
  inputs TEXT NOT NULL CHECK (json_valid(inputs)),
  result TEXT NOT NULL CHECK (json_valid(result)),
  computed_at TIMESTAMP NOT NULL
);

CREATE TABLE marketing_posts (
  id TEXT NOT NULL PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  title TEXT NOT NULL CHECK (length(title) BETWEEN 1 AND 120),
  message TEXT NOT NULL CHECK (json_valid(message)),
  variants TEXT NOT NULL CHECK (json_valid(variants)),
  media TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(media)),
  platforms TEXT NOT NULL CHECK (json_valid(platforms)),
  status TEXT NOT NULL CHECK (status IN ('draft', 'checking', 'waiting', 'scheduled', 'publishing', 'published', 'partial', 'failed', 'missed', 'rejected')),
  scheduled_at TIMESTAMP,
  approved_at TIMESTAMP,
  reject_reason TEXT,
  checks TEXT CHECK (checks IS NULL OR json_valid(checks)),
  published TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(published)),
  origin TEXT NOT NULL CHECK (origin IN ('user', 'agent')),
  thread_id TEXT,
  created_at TIMESTAMP NOT NULL,
  updated_at TIMESTAMP NOT NULL
);

CREATE INDEX marketing_posts_project_status ON marketing_posts(project_id, status);
CREATE INDEX marketing_posts_due ON marketing_posts(status, scheduled_at);

CREATE TABLE social_accounts (
  id TEXT NOT NULL PRIMARY KEY,
  platform TEXT NOT NULL CHECK (platform IN ('x', 'instagram')),
  remote_id TEXT NOT NULL,
  handle TEXT NOT NULL,
  display_name TEXT NOT NULL DEFAULT '',
  keychain_ref TEXT NOT NULL,
  scopes TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(scopes)),
  expires_at TIMESTAMP,
  status TEXT NOT NULL CHECK (status IN ('ok', 'expired', 'revoked')),
  created_at TIMESTAMP NOT NULL,
  updated_at TIMESTAMP NOT NULL,
  UNIQUE (platform, remote_id)
);

CREATE TABLE social_bindings (
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  account_id TEXT NOT NULL REFERENCES social_accounts(id) ON DELETE CASCADE,
  PRIMARY KEY (project_id, account_id)
);

CREATE TABLE marketing_threads (
  thread_id TEXT NOT NULL PRIMARY KEY REFERENCES threads(id) ON DELETE CASCADE,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE
);
