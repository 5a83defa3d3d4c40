-- The creation wizard's configuration, kept apart from the timeline snapshots.

ALTER TABLE video_projects ADD COLUMN brief TEXT CHECK (brief IS NULL OR json_valid(brief));
