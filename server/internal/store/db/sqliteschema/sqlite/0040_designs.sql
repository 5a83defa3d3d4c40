-- Agent-drawn screen designs with up to three directions and their conversation.

CREATE TABLE designs (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  project_id TEXT REFERENCES projects(id) ON DELETE SET NULL,
  platform TEXT NOT NULL CHECK (platform IN ('web', 'ios', 'android')),
  selected TEXT CHECK (selected IS NULL OR selected IN ('a', 'b', 'c')),
  link_mode TEXT CHECK (link_mode IS NULL OR link_mode IN ('reference', 'copy')),
  created_at TIMESTAMP NOT NULL DEFAULT (now()),
  updated_at TIMESTAMP NOT NULL DEFAULT (now())
);

CREATE TABLE design_directions (
  design_id TEXT NOT NULL REFERENCES designs(id) ON DELETE CASCADE,
  key TEXT NOT NULL CHECK (key IN ('a', 'b', 'c')),
  provider TEXT NOT NULL CHECK (provider IN ('claude', 'codex')),
  model TEXT NOT NULL DEFAULT '',
  effort TEXT NOT NULL DEFAULT '',
  thread_id TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('running', 'idle', 'error')),
  error TEXT NOT NULL DEFAULT '',
  version INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (design_id, key)
);

CREATE UNIQUE INDEX design_directions_thread ON design_directions(thread_id);

CREATE TABLE design_messages (
  id TEXT PRIMARY KEY,
  design_id TEXT NOT NULL REFERENCES designs(id) ON DELETE CASCADE,
  direction TEXT,
  role TEXT NOT NULL CHECK (role IN ('user', 'agent')),
  text TEXT NOT NULL,
  target_json TEXT,
  version INTEGER,
  created_at TIMESTAMP NOT NULL DEFAULT (now())
);

CREATE INDEX design_messages_design_created ON design_messages(design_id, created_at);
