-- The voices a video's narration uses.

ALTER TABLE video_projects ADD COLUMN voices TEXT NOT NULL DEFAULT '{}'
  CHECK (json_valid(voices) AND json_type(voices) = 'object');
