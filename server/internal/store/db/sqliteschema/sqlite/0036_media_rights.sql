-- Whether the user confirmed the rights to an uploaded asset; NULL = not asked.

ALTER TABLE media_assets ADD COLUMN rights_confirmed BOOLEAN CHECK (rights_confirmed IS NULL OR rights_confirmed IN (0, 1));
