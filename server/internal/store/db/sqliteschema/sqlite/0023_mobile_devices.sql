-- Paired phones. Only the SHA-256 digest of a device token is stored.

CREATE TABLE mobile_devices (
  id TEXT NOT NULL PRIMARY KEY,
  name TEXT NOT NULL CHECK (length(name) BETWEEN 1 AND 64),
  tailscale_login TEXT NOT NULL CHECK (length(tailscale_login) > 0),
  token_hash TEXT NOT NULL UNIQUE CHECK (length(token_hash) = 64),
  push_token TEXT NOT NULL DEFAULT '',
  created_at TIMESTAMP NOT NULL,
  last_seen_at TIMESTAMP NOT NULL,
  revoked_at TIMESTAMP
);
