-- Directions are drawn, then reviewed; a message may point at several targets.

ALTER TABLE design_directions ADD COLUMN phase TEXT CHECK (phase IS NULL OR phase IN ('draw', 'review'));
ALTER TABLE design_messages ADD COLUMN targets_json TEXT
  CHECK (targets_json IS NULL OR (json_valid(targets_json) AND json_type(targets_json) = 'array'
         AND json_array_length(targets_json) BETWEEN 1 AND 10));

-- Existing single targets become one-element lists; target_json stays as it was.
UPDATE design_messages SET targets_json = json_array(json(target_json)) WHERE target_json IS NOT NULL;
