-- Routines: an agent runs several routines, each with its own timing, and a
-- scheduled slot belongs to a routine. staff_runs is rebuilt so its slots are
-- keyed by routine.

CREATE TABLE staff_routines (
  id TEXT PRIMARY KEY,
  agent_id TEXT NOT NULL REFERENCES staff_agents(id) ON DELETE CASCADE,
  name TEXT NOT NULL CHECK (length(name) BETWEEN 1 AND 80),
  instructions TEXT NOT NULL DEFAULT '' CHECK (length(instructions) <= 20000),
  schedule TEXT NOT NULL DEFAULT '{"kind":"manual"}' CHECK (json_valid(schedule)),
  missed TEXT NOT NULL DEFAULT 'catch_up' CHECK (missed IN ('catch_up', 'skip', 'notify')),
  enabled INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0, 1)),
  position INTEGER NOT NULL DEFAULT 0,
  created_at TIMESTAMP NOT NULL DEFAULT (now()),
  updated_at TIMESTAMP NOT NULL DEFAULT (now())
);

CREATE INDEX staff_routines_agent ON staff_routines(agent_id, position);

-- Every agent's first routine reuses the agent's id, which keeps the start
-- minute the scheduler derives from it.
INSERT INTO staff_routines(id, agent_id, name, instructions, schedule, missed, enabled, position, created_at, updated_at)
SELECT id, id, name, '', schedule, missed, 1, 0, created_at, now() FROM staff_agents;

CREATE TABLE staff_runs_routines (
  id TEXT PRIMARY KEY,
  agent_id TEXT NOT NULL REFERENCES staff_agents(id) ON DELETE CASCADE,
  routine_id TEXT REFERENCES staff_routines(id) ON DELETE SET NULL,
  slot TIMESTAMP NOT NULL,
  trigger TEXT NOT NULL CHECK (trigger IN ('schedule', 'catch_up', 'manual')),
  status TEXT NOT NULL CHECK (status IN ('claimed', 'running', 'done', 'failed', 'skipped', 'deferred', 'blocked', 'needs_attention')),
  reason TEXT NOT NULL DEFAULT '',
  thread_id TEXT,
  run_id TEXT,
  retry_at TIMESTAMP,
  created_at TIMESTAMP NOT NULL DEFAULT (now()),
  ended_at TIMESTAMP,
  seen_at TIMESTAMP,
  report TEXT CHECK (length(report) <= 262144),
  UNIQUE (routine_id, slot)
);

INSERT INTO staff_runs_routines(id, agent_id, routine_id, slot, trigger, status, reason, thread_id, run_id,
                                retry_at, created_at, ended_at, seen_at, report)
SELECT id, agent_id, agent_id, slot, trigger, status, reason, thread_id, run_id,
       retry_at, created_at, ended_at, seen_at, report
FROM staff_runs;

-- Foreign keys stay on, so dropping the old table sets staff_notices.run_id to
-- NULL: keep the links aside and write them back after the rename.
CREATE TABLE staff_notice_runs_kept AS SELECT id, run_id FROM staff_notices WHERE run_id IS NOT NULL;

DROP TABLE staff_runs;

ALTER TABLE staff_runs_routines RENAME TO staff_runs;

UPDATE staff_notices
SET run_id = (SELECT k.run_id FROM staff_notice_runs_kept k WHERE k.id = staff_notices.id)
WHERE id IN (SELECT id FROM staff_notice_runs_kept);

DROP TABLE staff_notice_runs_kept;

CREATE INDEX staff_runs_status ON staff_runs(status) WHERE status IN ('claimed', 'running', 'deferred');
CREATE INDEX staff_runs_agent ON staff_runs(agent_id, slot);
