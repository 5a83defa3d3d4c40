-- Application settings, recently opened folders and the last quota per provider.

CREATE TABLE app_settings (
  key TEXT NOT NULL CONSTRAINT app_settings_pkey PRIMARY KEY,
  value TEXT NOT NULL CHECK (json_valid(value)),
  updated_at TIMESTAMP NOT NULL DEFAULT (now())
);

CREATE TABLE recent_folders (
  path TEXT NOT NULL CONSTRAINT recent_folders_pkey PRIMARY KEY,
  name TEXT NOT NULL,
  used_at TIMESTAMP NOT NULL DEFAULT (now())
);

CREATE TABLE provider_quota (
  provider TEXT NOT NULL CONSTRAINT provider_quota_pkey PRIMARY KEY,
  payload TEXT NOT NULL CHECK (json_valid(payload)),
  observed_at TIMESTAMP NOT NULL
);
