-- Which version of a video a chat run was shown, and the version seen before it.

CREATE TABLE video_chat_views (
  video_id TEXT NOT NULL REFERENCES video_projects(id) ON DELETE CASCADE,
  run_id TEXT NOT NULL REFERENCES runs(id) ON DELETE CASCADE,
  seen_version INTEGER NOT NULL CHECK (seen_version BETWEEN 1 AND 9007199254740991),
  previous_version INTEGER NOT NULL,
  CHECK (previous_version BETWEEN 0 AND seen_version),
  PRIMARY KEY (video_id, run_id)
);
