-- A display name for library assets.

ALTER TABLE media_assets ADD COLUMN name TEXT NOT NULL DEFAULT '';
