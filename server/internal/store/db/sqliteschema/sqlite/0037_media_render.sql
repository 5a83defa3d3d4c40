-- Rendered videos in the media library, tied to the video they came from.

ALTER TABLE media_assets ADD COLUMN video_id TEXT REFERENCES video_projects(id) ON DELETE SET NULL;
ALTER TABLE media_assets ADD COLUMN lang TEXT NOT NULL DEFAULT '' CHECK (lang IN ('', 'tr', 'en'));
ALTER TABLE media_assets ADD COLUMN variant TEXT NOT NULL DEFAULT '' CHECK (length(variant) <= 100);
ALTER TABLE media_assets ADD COLUMN poster TEXT NOT NULL DEFAULT '';
ALTER TABLE media_assets ADD COLUMN byte_size INTEGER NOT NULL DEFAULT 0 CHECK (byte_size >= 0);
ALTER TABLE media_assets ADD COLUMN video_codec TEXT NOT NULL DEFAULT '';
ALTER TABLE media_assets ADD COLUMN audio_codec TEXT NOT NULL DEFAULT '';

CREATE INDEX media_assets_render ON media_assets(project_id, video_id) WHERE source = 'render';

-- A render stays inside its video's project.
CREATE TRIGGER media_render_owner_insert
BEFORE INSERT ON media_assets
WHEN NEW.video_id IS NOT NULL
  AND NOT EXISTS (SELECT 1 FROM video_projects v WHERE v.id = NEW.video_id AND v.project_id = NEW.project_id)
BEGIN
  SELECT RAISE(ABORT, 'video_missing');
END;

CREATE TRIGGER media_render_owner_update
BEFORE UPDATE OF video_id, project_id ON media_assets
WHEN NEW.video_id IS NOT NULL
  AND NOT EXISTS (SELECT 1 FROM video_projects v WHERE v.id = NEW.video_id AND v.project_id = NEW.project_id)
BEGIN
  SELECT RAISE(ABORT, 'video_missing');
END;
