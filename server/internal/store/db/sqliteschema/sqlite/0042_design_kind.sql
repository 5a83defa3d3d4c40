-- Store-listing designs, made from an app design.

ALTER TABLE designs ADD COLUMN kind TEXT NOT NULL DEFAULT 'app' CHECK (kind IN ('app', 'store'));
ALTER TABLE designs ADD COLUMN source_design_id TEXT REFERENCES designs(id) ON DELETE SET NULL;
