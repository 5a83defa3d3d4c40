-- A staff agent's own memory: records that belong to one staff agent and go
-- with it.

ALTER TABLE memories ADD COLUMN staff_agent_id TEXT
  CONSTRAINT memories_staff_agent_id_fkey REFERENCES staff_agents(id) ON DELETE CASCADE;

CREATE INDEX memories_staff_agent ON memories(staff_agent_id) WHERE staff_agent_id IS NOT NULL;
