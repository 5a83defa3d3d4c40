-- The texts a device's push notifications are written in.

ALTER TABLE mobile_devices ADD COLUMN push_texts TEXT NOT NULL DEFAULT '{}'
  CHECK (json_valid(push_texts) AND json_type(push_texts) = 'object');
