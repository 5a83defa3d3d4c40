-- Thread attachments, the files a plan's request carries, and the clip collection.

CREATE TABLE attachments (
  id TEXT NOT NULL CONSTRAINT attachments_pkey PRIMARY KEY,
  thread_id TEXT NOT NULL REFERENCES threads(id),
  name TEXT NOT NULL,
  mime TEXT NOT NULL,
  kind TEXT NOT NULL CONSTRAINT attachments_kind_check CHECK (kind IN ('image', 'text', 'pdf')),
  size INTEGER NOT NULL,
  path TEXT NOT NULL,
  created_at TIMESTAMP NOT NULL DEFAULT (now()),
  sent_run_id TEXT REFERENCES runs(id)
);

CREATE INDEX attachments_thread ON attachments(thread_id);

-- No delete action on attachment_id: an attachment a plan uses cannot be deleted.
CREATE TABLE plan_attachments (
  plan_id TEXT NOT NULL REFERENCES agent_plans(id) ON DELETE CASCADE,
  attachment_id TEXT NOT NULL REFERENCES attachments(id),
  PRIMARY KEY (plan_id, attachment_id)
);

CREATE INDEX plan_attachments_file ON plan_attachments(attachment_id);

CREATE TABLE clips (
  id TEXT NOT NULL CONSTRAINT clips_pkey PRIMARY KEY,
  project_id TEXT REFERENCES projects(id) ON DELETE SET NULL,
  kind TEXT NOT NULL CONSTRAINT clips_kind_check CHECK (kind IN ('screenshot', 'copied', 'browser')),
  pinned INTEGER NOT NULL DEFAULT 0 CHECK (pinned IN (0, 1)),
  created_at TIMESTAMP NOT NULL DEFAULT (now()),
  updated_at TIMESTAMP NOT NULL DEFAULT (now()),
  added_at TIMESTAMP NOT NULL DEFAULT (now()),
  original_file TEXT NOT NULL,
  edited_file TEXT NOT NULL DEFAULT '',
  width INTEGER NOT NULL CONSTRAINT clips_width_check CHECK (width > 0),
  height INTEGER NOT NULL CONSTRAINT clips_height_check CHECK (height > 0),
  mime TEXT NOT NULL CONSTRAINT clips_mime_check CHECK (mime IN ('image/png', 'image/jpeg')),
  hash TEXT NOT NULL CONSTRAINT clips_hash_key UNIQUE,
  CONSTRAINT clips_check CHECK (original_file <> '' OR edited_file <> '')
);

CREATE INDEX clips_recent ON clips(added_at DESC);
