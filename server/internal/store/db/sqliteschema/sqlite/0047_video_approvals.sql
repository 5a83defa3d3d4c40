-- The user's approval of a video version, per language.

CREATE TABLE video_approvals (
  video_id TEXT NOT NULL REFERENCES video_projects(id) ON DELETE CASCADE,
  lang TEXT NOT NULL CHECK (length(lang) BETWEEN 2 AND 3),
  version INTEGER NOT NULL CHECK (version BETWEEN 1 AND 9007199254740991),
  approved_at TIMESTAMP NOT NULL,
  PRIMARY KEY (video_id, lang)
);
