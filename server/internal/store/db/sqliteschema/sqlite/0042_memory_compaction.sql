-- Context compaction: after a provider compacts a session's context, or a
-- terminal session's context is reset, earlier deliveries no longer count
-- and memory is delivered again.

CREATE TABLE terminal_memory_resets (
  session_id TEXT NOT NULL PRIMARY KEY,
  generation INTEGER NOT NULL CONSTRAINT terminal_memory_resets_generation_check CHECK (generation > 0)
);

ALTER TABLE memory_uses ADD COLUMN context_generation INTEGER NOT NULL DEFAULT 0
  CONSTRAINT memory_uses_context_generation_check CHECK (context_generation >= 0);

-- The provider compacted the run's session: the session starts fresh as far
-- as memory goes.
CREATE TRIGGER memory_context_compacted
AFTER INSERT ON events
WHEN NEW.type = 'diagnostic' AND NEW.run_id IS NOT NULL
  AND json_valid(NEW.envelope) AND NEW.envelope ->> '$.payload.code' = 'context_compacted'
BEGIN
  UPDATE memory_session_sent SET runs = 0
  WHERE (thread_id, provider, provider_session_id) IN (
    SELECT r.thread_id, r.provider, s.provider_session_id
    FROM runs r JOIN memory_session_runs s ON s.run_id = r.id
    WHERE r.id = NEW.run_id);
END;
