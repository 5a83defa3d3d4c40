-- Memory jobs: consolidation failures are retried within a daily window, a
-- day reserved by a batch that never completed is released, agents' tool
-- writes name their run and record, and records still without search keys
-- are queued again.

ALTER TABLE memory_consolidation_state ADD COLUMN error TEXT NOT NULL DEFAULT '';
ALTER TABLE memory_consolidation_state ADD COLUMN attempts INTEGER NOT NULL DEFAULT 0;
ALTER TABLE memory_consolidation_state ADD COLUMN retry_day TEXT NOT NULL DEFAULT '';
ALTER TABLE memory_consolidation_state ADD COLUMN retry_at TIMESTAMP;

-- A day stays taken only by a batch of the project on that day, a batch
-- without changes included.
UPDATE memory_consolidation_state SET day = ''
WHERE NOT EXISTS (
  SELECT 1 FROM memory_consolidations b
  WHERE b.project_id = memory_consolidation_state.project_id AND substr(b.at, 1, 10) = memory_consolidation_state.day);

ALTER TABLE memory_tool_writes ADD COLUMN run_id TEXT;
ALTER TABLE memory_tool_writes ADD COLUMN memory_id TEXT;

CREATE INDEX memory_tool_writes_run ON memory_tool_writes(run_id);
CREATE INDEX memory_tool_writes_memory ON memory_tool_writes(memory_id);

INSERT INTO memory_key_legacy(memory_id)
SELECT id FROM memories WHERE search_keys = '' AND status IN ('auto', 'verified')
ON CONFLICT DO NOTHING;

INSERT INTO memory_key_backfill(project_id)
SELECT id FROM projects WHERE kind <> 'drafts'
ON CONFLICT (project_id) DO UPDATE SET completed = 0;
