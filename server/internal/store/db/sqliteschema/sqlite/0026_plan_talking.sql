-- A plan whose lead answered without a plan waits for the user with status
-- 'needs_decision' and talking = 1. A flag rather than a new status, because a
-- new status would mean rebuilding agent_plans, whose children cascade from it.

ALTER TABLE agent_plans ADD COLUMN talking INTEGER NOT NULL DEFAULT 0 CHECK (talking IN (0, 1));
