-- Per-run usage summary kept from the event log by a trigger, so the usage
-- report reads one row per run instead of folding events. NULL means nothing
-- was observed, which is not the same as zero.
--
-- The usage fold: each of the four quantities of a 'usage.updated' payload
-- folds on its own. An observation without the quantity keeps the previous
-- value; a cumulative one replaces it; any other adds to it (an absent
-- previous value counting as 0).

CREATE TABLE IF NOT EXISTS run_usage (
  run_id TEXT NOT NULL PRIMARY KEY REFERENCES runs(id) ON DELETE CASCADE,
  accepted_at TIMESTAMP,
  started_at TIMESTAMP,
  accepted_seq INTEGER,
  accepted_cursor INTEGER,
  worker_id TEXT,
  worker_cursor INTEGER,
  input_tokens INTEGER,
  output_tokens INTEGER,
  cached_input_tokens INTEGER,
  cost_usd REAL,
  messages INTEGER NOT NULL DEFAULT 0,
  terminal_at TIMESTAMP,
  terminal_seq INTEGER,
  terminal_cursor INTEGER,
  usage_seq INTEGER,
  usage_cursor INTEGER
);

-- The completed messages already counted, so a repeated completion of the
-- same message is not counted twice, also after compaction.
CREATE TABLE IF NOT EXISTS run_usage_messages (
  run_id TEXT NOT NULL REFERENCES runs(id) ON DELETE CASCADE,
  message_id TEXT NOT NULL,
  PRIMARY KEY (run_id, message_id)
);

CREATE INDEX IF NOT EXISTS run_usage_accepted ON run_usage(accepted_at);
CREATE INDEX IF NOT EXISTS run_usage_worker ON run_usage(worker_id, accepted_at);
CREATE INDEX IF NOT EXISTS runs_plan_usage ON runs(plan_id, id);
CREATE INDEX IF NOT EXISTS runs_thread_usage ON runs(thread_id, id);

-- Backfill, before the trigger exists, for every run without a summary row.
INSERT OR IGNORE INTO run_usage_messages(run_id, message_id)
SELECT e.run_id, json_extract(e.envelope, '$.payload.message_id')
FROM events e
WHERE e.type = 'message.completed'
  AND e.run_id IS NOT NULL
  AND coalesce(json_extract(e.envelope, '$.payload.message_id'), '') <> ''
  AND NOT EXISTS (SELECT 1 FROM run_usage u WHERE u.run_id = e.run_id);

INSERT INTO run_usage(run_id, accepted_at, started_at, accepted_seq, accepted_cursor, worker_id, worker_cursor,
                      messages, terminal_at, terminal_seq, terminal_cursor)
SELECT r.id,
       (SELECT min(x.occurred_at) FROM events x WHERE x.run_id = r.id AND x.type = 'run.accepted'),
       a.occurred_at, a.seq, a.cursor,
       json_extract(w.envelope, '$.payload.worker_id'), w.cursor,
       (SELECT count(*) FROM run_usage_messages m WHERE m.run_id = r.id),
       t.occurred_at, t.seq, t.cursor
FROM runs r
LEFT JOIN events a ON a.cursor = (
  SELECT x.cursor FROM events x WHERE x.run_id = r.id AND x.type = 'run.accepted'
  ORDER BY x.seq, x.cursor LIMIT 1)
LEFT JOIN events w ON w.cursor = (
  SELECT x.cursor FROM events x
  WHERE x.run_id = r.id AND x.type = 'run.accepted' AND json_extract(x.envelope, '$.payload.worker_id') IS NOT NULL
  ORDER BY x.cursor LIMIT 1)
LEFT JOIN events t ON t.cursor = (
  SELECT x.cursor FROM events x
  WHERE x.run_id = r.id AND x.type IN ('run.completed', 'run.failed', 'run.cancelled', 'run.interrupted', 'run.unknown')
  ORDER BY x.seq, x.cursor LIMIT 1)
WHERE NOT EXISTS (SELECT 1 FROM run_usage u WHERE u.run_id = r.id);

-- Rows that have folded nothing yet get the fold of all their observations.
UPDATE run_usage
SET (input_tokens, output_tokens, cached_input_tokens, cost_usd, usage_seq, usage_cursor) = (
  WITH RECURSIVE
    u(n, s, c, cum, i, o, ci, k) AS (
      SELECT row_number() OVER (ORDER BY e.seq, e.cursor), e.seq, e.cursor,
             json_type(e.envelope, '$.payload.cumulative') = 'true',
             json_extract(e.envelope, '$.payload.input_tokens'),
             json_extract(e.envelope, '$.payload.output_tokens'),
             json_extract(e.envelope, '$.payload.cached_input_tokens'),
             json_extract(e.envelope, '$.payload.cost_usd')
      FROM events e WHERE e.run_id = run_usage.run_id AND e.type = 'usage.updated'),
    f(n, s, c, i, o, ci, k) AS (
      SELECT 0, NULL, NULL, NULL, NULL, NULL, NULL
      UNION ALL
      SELECT u.n, u.s, u.c,
             CASE WHEN u.i IS NULL THEN f.i WHEN u.cum THEN u.i ELSE coalesce(f.i, 0) + u.i END,
             CASE WHEN u.o IS NULL THEN f.o WHEN u.cum THEN u.o ELSE coalesce(f.o, 0) + u.o END,
             CASE WHEN u.ci IS NULL THEN f.ci WHEN u.cum THEN u.ci ELSE coalesce(f.ci, 0) + u.ci END,
             CASE WHEN u.k IS NULL THEN f.k WHEN u.cum THEN u.k ELSE coalesce(f.k, 0) + u.k END
      FROM f JOIN u ON u.n = f.n + 1)
  SELECT i, o, ci, k, s, c FROM f ORDER BY n DESC LIMIT 1)
WHERE usage_seq IS NULL
  AND EXISTS (SELECT 1 FROM events e WHERE e.run_id = run_usage.run_id AND e.type = 'usage.updated');

CREATE TRIGGER IF NOT EXISTS events_run_usage
AFTER INSERT ON events
WHEN NEW.run_id IS NOT NULL
  AND NEW.type IN ('run.accepted', 'usage.updated', 'message.completed',
                   'run.completed', 'run.failed', 'run.cancelled', 'run.interrupted', 'run.unknown')
BEGIN
  INSERT OR IGNORE INTO run_usage(run_id) VALUES (NEW.run_id);

  UPDATE run_usage SET accepted_at = NEW.occurred_at
  WHERE run_id = NEW.run_id AND NEW.type = 'run.accepted'
    AND (accepted_at IS NULL OR accepted_at > NEW.occurred_at);

  UPDATE run_usage SET started_at = NEW.occurred_at, accepted_seq = NEW.seq, accepted_cursor = NEW.cursor
  WHERE run_id = NEW.run_id AND NEW.type = 'run.accepted'
    AND (accepted_seq IS NULL OR (NEW.seq, NEW.cursor) < (accepted_seq, accepted_cursor));

  UPDATE run_usage SET worker_id = json_extract(NEW.envelope, '$.payload.worker_id'), worker_cursor = NEW.cursor
  WHERE run_id = NEW.run_id AND NEW.type = 'run.accepted'
    AND json_extract(NEW.envelope, '$.payload.worker_id') IS NOT NULL
    AND (worker_cursor IS NULL OR NEW.cursor < worker_cursor);

  -- Counted before the message id is remembered: the count moves only for an
  -- id not seen before.
  UPDATE run_usage SET messages = messages + 1
  WHERE run_id = NEW.run_id AND NEW.type = 'message.completed'
    AND coalesce(json_extract(NEW.envelope, '$.payload.message_id'), '') <> ''
    AND NOT EXISTS (SELECT 1 FROM run_usage_messages m
                    WHERE m.run_id = NEW.run_id AND m.message_id = json_extract(NEW.envelope, '$.payload.message_id'));

  INSERT OR IGNORE INTO run_usage_messages(run_id, message_id)
  SELECT NEW.run_id, json_extract(NEW.envelope, '$.payload.message_id')
  WHERE NEW.type = 'message.completed'
    AND coalesce(json_extract(NEW.envelope, '$.payload.message_id'), '') <> '';

  UPDATE run_usage SET terminal_at = NEW.occurred_at, terminal_seq = NEW.seq, terminal_cursor = NEW.cursor
  WHERE run_id = NEW.run_id
    AND NEW.type IN ('run.completed', 'run.failed', 'run.cancelled', 'run.interrupted', 'run.unknown')
    AND (terminal_seq IS NULL OR (NEW.seq, NEW.cursor) < (terminal_seq, terminal_cursor));

  -- An observation older than the last one folded: fold the whole run again
  -- in (seq, cursor) order, so the result equals in-order arrival.
  UPDATE run_usage
  SET (input_tokens, output_tokens, cached_input_tokens, cost_usd, usage_seq, usage_cursor) = (
    WITH RECURSIVE
      u(n, s, c, cum, i, o, ci, k) AS (
        SELECT row_number() OVER (ORDER BY e.seq, e.cursor), e.seq, e.cursor,
               json_type(e.envelope, '$.payload.cumulative') = 'true',
               json_extract(e.envelope, '$.payload.input_tokens'),
               json_extract(e.envelope, '$.payload.output_tokens'),
               json_extract(e.envelope, '$.payload.cached_input_tokens'),
               json_extract(e.envelope, '$.payload.cost_usd')
        FROM events e WHERE e.run_id = NEW.run_id AND e.type = 'usage.updated'),
      f(n, s, c, i, o, ci, k) AS (
        SELECT 0, NULL, NULL, NULL, NULL, NULL, NULL
        UNION ALL
        SELECT u.n, u.s, u.c,
               CASE WHEN u.i IS NULL THEN f.i WHEN u.cum THEN u.i ELSE coalesce(f.i, 0) + u.i END,
               CASE WHEN u.o IS NULL THEN f.o WHEN u.cum THEN u.o ELSE coalesce(f.o, 0) + u.o END,
               CASE WHEN u.ci IS NULL THEN f.ci WHEN u.cum THEN u.ci ELSE coalesce(f.ci, 0) + u.ci END,
               CASE WHEN u.k IS NULL THEN f.k WHEN u.cum THEN u.k ELSE coalesce(f.k, 0) + u.k END
        FROM f JOIN u ON u.n = f.n + 1)
    SELECT i, o, ci, k, s, c FROM f ORDER BY n DESC LIMIT 1)
  WHERE run_id = NEW.run_id AND NEW.type = 'usage.updated'
    AND usage_seq IS NOT NULL AND (NEW.seq, NEW.cursor) < (usage_seq, usage_cursor);

  -- An observation in order folds into the stored values.
  UPDATE run_usage
  SET input_tokens = CASE
        WHEN json_extract(NEW.envelope, '$.payload.input_tokens') IS NULL THEN input_tokens
        WHEN json_type(NEW.envelope, '$.payload.cumulative') = 'true' THEN json_extract(NEW.envelope, '$.payload.input_tokens')
        ELSE coalesce(input_tokens, 0) + json_extract(NEW.envelope, '$.payload.input_tokens') END,
      output_tokens = CASE
        WHEN json_extract(NEW.envelope, '$.payload.output_tokens') IS NULL THEN output_tokens
        WHEN json_type(NEW.envelope, '$.payload.cumulative') = 'true' THEN json_extract(NEW.envelope, '$.payload.output_tokens')
        ELSE coalesce(output_tokens, 0) + json_extract(NEW.envelope, '$.payload.output_tokens') END,
      cached_input_tokens = CASE
        WHEN json_extract(NEW.envelope, '$.payload.cached_input_tokens') IS NULL THEN cached_input_tokens
        WHEN json_type(NEW.envelope, '$.payload.cumulative') = 'true' THEN json_extract(NEW.envelope, '$.payload.cached_input_tokens')
        ELSE coalesce(cached_input_tokens, 0) + json_extract(NEW.envelope, '$.payload.cached_input_tokens') END,
      cost_usd = CASE
        WHEN json_extract(NEW.envelope, '$.payload.cost_usd') IS NULL THEN cost_usd
        WHEN json_type(NEW.envelope, '$.payload.cumulative') = 'true' THEN json_extract(NEW.envelope, '$.payload.cost_usd')
        ELSE coalesce(cost_usd, 0) + json_extract(NEW.envelope, '$.payload.cost_usd') END,
      usage_seq = NEW.seq,
      usage_cursor = NEW.cursor
  WHERE run_id = NEW.run_id AND NEW.type = 'usage.updated'
    AND (usage_seq IS NULL OR (NEW.seq, NEW.cursor) > (usage_seq, usage_cursor));
END;
